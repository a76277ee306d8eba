// Shared by the cashu tests: published and worked vectors from
// tests/vectors/, and small helpers to turn their hex into our types.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/cashu/crypto.h"
#include "internal/nostr/hex.h"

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

}  // namespace larkpost::cashu::testing
