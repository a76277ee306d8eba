// Reading a signed "Authorization" header back as a service does: strip the
// "Nostr " scheme, base64-decode (standard alphabet, padded), parse the JSON.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "internal/nostr/event.h"

namespace larkpost::testkit {

// Yields both the JSON text as sent and the event filled from it; a failed EXPECT is recorded and
// decoding carries on, while bad JSON or a missing field throws.
struct DecodedHeader {
    std::string json;  // the event's JSON as sent
    nostr::Event ev;
};

inline DecodedHeader DecodeHeader(const std::string& header)
{
    DecodedHeader d;
    EXPECT_EQ(header.rfind("Nostr ", 0), 0u) << header;
    // substr throws if it starts past the end, so min makes a header under six characters give an
    // empty string.
    const std::string b64 = header.substr(std::min<size_t>(6, header.size()));
    EXPECT_EQ(b64.size() % 4, 0u);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    EXPECT_EQ(b64.find_first_not_of(alphabet), std::string::npos);
    std::string raw(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GE(n, 0);
    size_t len = static_cast<size_t>(std::max(n, 0));
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' takes one off: "TWE="
    // gives n = 3 and len = 2, leaving "Ma".
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --len;
    raw.resize(len);
    d.json = raw;

    const auto j = nlohmann::json::parse(raw);
    d.ev.kind = j.at("kind");
    // The id and sig are copied as sent; neither is verified here.
    d.ev.id = j.at("id");
    d.ev.pubkey = j.at("pubkey");
    d.ev.created_at = j.at("created_at");
    d.ev.tags = j.at("tags").get<std::vector<std::vector<std::string>>>();
    d.ev.content = j.at("content");
    d.ev.sig = j.at("sig");
    return d;
}

}  // namespace larkpost::testkit
