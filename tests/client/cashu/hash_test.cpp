// The hashing wrappers against OpenSSL, an independent implementation: keys
// and messages across the lengths where HMAC and SHA-256 change path (the
// empty key, a key longer than the 64- or 128-byte block that is hashed
// first, messages that end on and around block boundaries), fed whole and
// in pieces, and a second message under the same key after Restart.
#include "client/cashu/hash.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/nostr/hex.h"
#include "tests/client/cashu/testkit.h"

namespace larkpost::cashu {
namespace {

std::string opensslDigest(const EVP_MD* md, const std::vector<uint8_t>& data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    return nostr::HexEncode(std::span<const uint8_t>{out.data(), len});
}

std::string opensslHmac(const EVP_MD* md, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    static const unsigned char kNoKey = 0;
    EXPECT_NE(HMAC(md, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                   out.data(), &len),
              nullptr);
    return nostr::HexEncode(std::span<const uint8_t>{out.data(), len});
}

constexpr size_t kLengths[] = {0, 1, 31, 32, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 200, 1000};

TEST(Hash, Sha256MatchesOpenSslWholeAndInPieces)
{
    for (size_t n : kLengths) {
        SCOPED_TRACE(n);
        const auto data = testing::RandomBytes(n);
        const std::string want = opensslDigest(EVP_sha256(), data);
        EXPECT_EQ(nostr::HexEncode(sha256(data)), want);
        Sha256 h;
        const std::span<const uint8_t> all{data};
        h.Update(all.first(n / 3)).Update(all.subspan(n / 3, n / 3)).Update(all.subspan(2 * (n / 3)));
        EXPECT_EQ(nostr::HexEncode(h.Final()), want);
    }
}

TEST(Hash, HmacMatchesOpenSslAcrossKeyAndMessageLengths)
{
    for (size_t key_len : kLengths) {
        const auto key = testing::RandomBytes(key_len);
        HmacSha256 mac{key};
        for (size_t n : {size_t{0}, size_t{33}, size_t{64}, size_t{200}}) {
            SCOPED_TRACE("key " + std::to_string(key_len) + ", message " + std::to_string(n));
            const auto data = testing::RandomBytes(n);
            // Each message after the first reuses the key through Restart.
            mac.Restart();
            const std::span<const uint8_t> all{data};
            mac.Update(all.first(n / 2)).Update(all.subspan(n / 2));
            std::array<uint8_t, 32> tag{};
            mac.Final(tag);
            EXPECT_EQ(nostr::HexEncode(tag), opensslHmac(EVP_sha256(), key, data));

            std::array<uint8_t, 64> tag512{};
            hmacSha512(key, data, tag512);
            EXPECT_EQ(nostr::HexEncode(tag512), opensslHmac(EVP_sha512(), key, data));
        }
    }
}

}  // namespace
}  // namespace larkpost::cashu
