// Cashu wire records used by the cryptographic functions, with their JSON
// form (member names as the mint API spells them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "internal/json/json.h"

namespace larkpost::cashu {

// NUT-00 BlindedMessage: one output of a mint, swap or melt request.
struct BlindedMessage {
    uint64_t Amount = 0;
    std::string ID;  // keyset identifier
    std::string B;   // "B_": compressed point, hex

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("amount", &BlindedMessage::Amount), json::F("id", &BlindedMessage::ID),
                               json::F("B_", &BlindedMessage::B));
    }
};

// NUT-01/02 keys answer of one keyset.
struct KeysetKeys {
    std::string ID;
    std::string Unit;
    std::map<std::string, std::string> Keys;  // amount (decimal text) -> public key (hex)
    std::optional<int64_t> FinalExpiry;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("id", &KeysetKeys::ID), json::F("unit", &KeysetKeys::Unit),
                               json::F("keys", &KeysetKeys::Keys),
                               json::F("final_expiry", &KeysetKeys::FinalExpiry, json::OmitEmpty));
    }
};

}  // namespace larkpost::cashu
