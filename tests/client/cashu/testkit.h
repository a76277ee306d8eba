// Shared by the cashu tests: published and worked vectors from
// tests/vectors/, helpers to turn their hex into our types, and the mint's
// side of the exchange (k*P), done directly with libsecp256k1 so that it does
// not lean on the code under test.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <secp256k1.h>

#include "client/cashu/crypto.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu::testing {

inline nlohmann::json LoadVectors(const std::string& name)
{
    const std::string path = std::string{LARKPOST_SOURCE_DIR} + "/tests/vectors/" + name;
    std::ifstream in{path};
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(in);
}

inline std::vector<uint8_t> Bytes(const std::string& hex)
{
    auto b = nostr::HexDecode(hex);
    if (!b) {
        ADD_FAILURE() << "bad hex in test data: " << hex;
        return {};
    }
    return *b;
}

inline Scalar ScalarFromHex(const std::string& hex)
{
    auto s = Scalar::FromBytes(Bytes(hex));
    if (!s) {
        ADD_FAILURE() << "bad scalar in test data: " << hex;
        std::vector<uint8_t> one(32, 0);
        one[31] = 1;
        return *Scalar::FromBytes(one);
    }
    return *s;
}

inline std::vector<BlindedMessage> Outputs(const nlohmann::json& list)
{
    std::vector<BlindedMessage> out;
    for (const auto& o : list) {
        out.push_back({o.at("amount").get<uint64_t>(), o.at("id").get<std::string>(),
                       o.at("B_").get<std::string>()});
    }
    return out;
}

inline std::vector<uint8_t> RandomBytes(size_t n)
{
    std::vector<uint8_t> out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) ADD_FAILURE() << "RAND_bytes";
    return out;
}

// A uniformly drawn valid scalar and its 32 bytes.
inline std::vector<uint8_t> RandomScalarBytes()
{
    for (;;) {
        auto b = RandomBytes(32);
        if (secp256k1_ec_seckey_verify(nostr::Secp(), b.data()) == 1) return b;
    }
}

// k*P, the mint's blind signature C_ = k*B_.
inline Point MulPoint(const std::vector<uint8_t>& k, const Point& p)
{
    secp256k1_pubkey out = p.Raw();
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_mul(nostr::Secp(), &out, k.data()), 1);
    return Point{out};
}

// k*G, the mint's public key K.
inline Point PubOf(const std::vector<uint8_t>& k)
{
    secp256k1_pubkey out;
    EXPECT_EQ(secp256k1_ec_pubkey_create(nostr::Secp(), &out, k.data()), 1);
    return Point{out};
}

// The mint's NUT-12 proof that C_ = a*B_ for A = a*G, with a fresh nonce k:
// e = HashE(k*G, k*B_, A, C_), s = k + e*a mod n (libsecp256k1's seckey
// tweaks do the scalar arithmetic). Returns e and s as hex.
inline std::pair<std::string, std::string> ProveDLEQ(const std::vector<uint8_t>& a, const Point& B_, const Point& C_)
{
    const auto k = RandomScalarBytes();
    const Point points[4] = {PubOf(k), MulPoint(k, B_), PubOf(a), C_};
    const auto e = HashE(points);
    std::vector<uint8_t> s = a;
    EXPECT_EQ(secp256k1_ec_seckey_tweak_mul(nostr::Secp(), s.data(), e.data()), 1);
    EXPECT_EQ(secp256k1_ec_seckey_tweak_add(nostr::Secp(), s.data(), k.data()), 1);
    return {nostr::HexEncode(e), nostr::HexEncode(s)};
}

}  // namespace larkpost::cashu::testing
