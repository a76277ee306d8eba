// Cashu wire records with their JSON form (member names as the mint API
// spells them). Members are written in the order listed; on reading, names
// match without regard to case and absent members leave the field empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/json/json.h"

namespace larkpost::cashu {

// The largest amount in sats taken from a mint or the wallet file. All the
// bitcoin there will ever be is about 2^50.9 sats, so nothing real comes
// near it; refusing more where amounts enter keeps sums of them far from
// wrapping.
inline constexpr uint64_t kMaxSats = uint64_t{1} << 53;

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

// NUT-00 Proof. Also the form in which the wallet file keeps proofs.
struct Proof {
    uint64_t Amount = 0;
    std::string ID;      // keyset identifier
    std::string Secret;  // 64 hex characters
    std::string C;       // compressed point, hex

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("amount", &Proof::Amount), json::F("id", &Proof::ID),
                               json::F("secret", &Proof::Secret), json::F("C", &Proof::C));
    }
};

// NUT-12 DLEQ proof attached to a blind signature: two scalars, hex.
struct Dleq {
    std::string E;
    std::string S;

    static constexpr auto Fields() { return std::make_tuple(json::F("e", &Dleq::E), json::F("s", &Dleq::S)); }
};

// NUT-00 BlindSignature: the mint's answer to one BlindedMessage.
struct BlindSignature {
    uint64_t Amount = 0;
    std::string ID;            // keyset identifier
    std::string C;             // "C_": compressed point, hex
    std::optional<Dleq> DLEQ;  // NUT-12, when the mint sends one

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("amount", &BlindSignature::Amount), json::F("id", &BlindSignature::ID),
                               json::F("C_", &BlindSignature::C),
                               json::F("dleq", &BlindSignature::DLEQ, json::OmitEmpty));
    }
};

// One entry of the NUT-02 keyset listing.
struct Keyset {
    std::string ID;
    std::string Unit;
    bool Active = false;
    uint64_t InputFeePPK = 0;  // fee per input, parts per thousand

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("id", &Keyset::ID), json::F("unit", &Keyset::Unit),
                               json::F("active", &Keyset::Active),
                               json::F("input_fee_ppk", &Keyset::InputFeePPK));
    }
};

// NUT-05 melt quote, as created and as later reported.
struct MeltQuote {
    std::string Quote;
    uint64_t Amount = 0;      // sats
    uint64_t FeeReserve = 0;  // sats
    std::string State;
    int64_t Expiry = 0;
    std::string Preimage;
    std::vector<BlindSignature> Change;  // NUT-08 change for blank outputs

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("quote", &MeltQuote::Quote), json::F("amount", &MeltQuote::Amount),
                               json::F("fee_reserve", &MeltQuote::FeeReserve), json::F("state", &MeltQuote::State),
                               json::F("expiry", &MeltQuote::Expiry),
                               json::F("payment_preimage", &MeltQuote::Preimage, json::OmitEmpty),
                               json::F("change", &MeltQuote::Change, json::OmitEmpty));
    }
};


}  // namespace larkpost::cashu
