// placeholder until the client lands
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
namespace larkpost::cashu {
struct ZapdockQuote {
    std::string MintURL;
    std::string QuoteID;
    uint64_t Amount = 0;
    std::string State;
    bool Locked = false;
    int64_t PaidAt = 0;
};
class Zapdock {
public:
    [[nodiscard]] base::Result<std::vector<ZapdockQuote>> Quotes(const base::Ctx& ctx, int64_t since) const;
};
}
