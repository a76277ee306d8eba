// Cashu wire records used by the cryptographic functions. Only the fields
// are here; the mint client gives them their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace larkpost::cashu {

// NUT-00 BlindedMessage: one output of a mint, swap or melt request.
struct BlindedMessage {
    uint64_t Amount = 0;
    std::string ID;  // keyset identifier
    std::string B;   // "B_": compressed point, hex
};

// NUT-01/02 keys answer of one keyset.
struct KeysetKeys {
    std::string ID;
    std::string Unit;
    std::map<std::string, std::string> Keys;  // amount (decimal text) -> public key (hex)
    std::optional<int64_t> FinalExpiry;
};

}  // namespace larkpost::cashu
