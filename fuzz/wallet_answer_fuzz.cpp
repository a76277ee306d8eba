// What the wallet reads from outside: mint answers (melt quotes, keys,
// keyset listings), the Lightning-address service's quote records, and its
// own file, which anyone with access to the disk may have edited. Each must
// decode or fail cleanly, and a wallet state, once written, must read back
// and write again to the same text. (The first write may differ from the
// input: invalid UTF-8 becomes U+FFFD, which can make two keys one.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/cashu/records.h"
#include "client/cashu/wallet/wallet.h"
#include "client/cashu/zapdock.h"
#include "internal/json/json.h"

using namespace larkpost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)json::Decode<cashu::MeltQuote>(text);
    (void)json::Decode<cashu::KeysetKeys>(text);
    (void)json::Decode<cashu::Keyset>(text);
    (void)json::Decode<cashu::ZapdockQuote>(text);
    if (auto state = cashu::wallet::DecodeState(text)) {
        auto written = cashu::wallet::DecodeState(cashu::wallet::EncodeState(*state));
        if (!written) std::abort();
        const std::string encoded = cashu::wallet::EncodeState(*written);
        auto again = cashu::wallet::DecodeState(encoded);
        if (!again || cashu::wallet::EncodeState(*again) != encoded) std::abort();
    }
    return 0;
}
