#include "client/cashu/zapdock.h"
namespace larkpost::cashu {
base::Result<std::vector<ZapdockQuote>> Zapdock::Quotes(const base::Ctx&, int64_t) const
{
    return base::Fail(base::ErrorKind::Generic, "placeholder");
}
}
