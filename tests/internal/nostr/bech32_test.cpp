/*
 * Tests the Bech32 codec in both directions, with the BIP-173 vectors loaded from a JSON file and
 * with strings written here. Decoding yields a human-readable part and a list of five-bit values,
 * which the encoder must turn back into the same text in lower case. ConvertBits, which regroups
 * bytes into such values and back, is tested on its own. Refusals are matched on their message, so
 * a string turned down for the wrong reason fails as well.
 */
#include "internal/nostr/bech32.h"

#include <gtest/gtest.h>

#include "internal/nostr/hex.h"
#include "tests/internal/nostr/vectors.h"

namespace larkpost::nostr {
namespace {

std::string lower(std::string s)
{
    // std::tolower is undefined for negative arguments, which a plain char above 0x7f can be,
    // hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Bech32, Bip173ValidStringsDecodeAndReencode)
{
    const auto doc = testing::LoadVectors("bip173.json");
    // Without this check an empty list would let the loop pass without testing anything.
    ASSERT_FALSE(doc["valid"].empty());
    for (const auto& v : doc["valid"]) {
        const std::string text = v.get<std::string>();
        auto decoded = Bech32Decode(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
        // A valid string may be entirely upper case, but the encoder writes lower case, so the
        // input is lowered before comparing.
        EXPECT_EQ(Bech32Encode(decoded->hrp, decoded->values), lower(text));
    }
}

TEST(Bech32, Bip173InvalidStringsAreRefused)
{
    const auto doc = testing::LoadVectors("bip173.json");
    ASSERT_FALSE(doc["invalid"].empty());
    for (const auto& v : doc["invalid"]) {
        // The vectors hold these strings as hex, so bytes that do not fit in JSON text survive
        // exactly.
        const auto bytes = HexDecode(v["hex"].get<std::string>());
        ASSERT_TRUE(bytes);
        const std::string text{bytes->begin(), bytes->end()};
        auto decoded = Bech32Decode(text);
        ASSERT_FALSE(decoded) << v["reason"];
        EXPECT_EQ(decoded.error().kind(), base::ErrorKind::Decode);
        EXPECT_NE(decoded.error().message().find(v["error"].get<std::string>()), std::string::npos)
            << v["reason"] << ": " << decoded.error().message();
    }
}

TEST(Bech32, RefusesMixedCaseAndAnyChangedCharacter)
{
    const std::string good = "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw";
    for (const char* mixed : {"a12UEL5L", "A12uEL5L", "Abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"}) {
        auto r = Bech32Decode(mixed);
        ASSERT_FALSE(r) << mixed;
        EXPECT_EQ(r.error().message(), "bech32: mixed case");
    }
    // BIP-173 guarantees detection of any single substitution.
    const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    // Starting after the separator leaves the human-readable part alone. The charset has no '1',
    // so the separator cannot move and the checksum is the only thing left to fail: 38 positions
    // with 31 substitutes each.
    for (size_t i = good.find('1') + 1; i < good.size(); ++i) {
        for (char c : charset) {
            // Putting the same character back would leave the string valid.
            if (c == good[i]) continue;
            std::string bad = good;
            bad[i] = c;
            auto r = Bech32Decode(bad);
            ASSERT_FALSE(r) << bad;
            EXPECT_EQ(r.error().message(), "bech32: invalid checksum");
        }
    }
}

TEST(Bech32, LengthLimitIsTheCallersChoice)
{
    // This is 84 characters of human-readable part, the separator and a six-character checksum: 91
    // in all, one over BIP-173's limit of 90. Raising the limit alone makes it decode, so nothing
    // else is wrong with it.
    const std::string over = "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx";
    EXPECT_FALSE(Bech32Decode(over));
    EXPECT_TRUE(Bech32Decode(over, /*max_length=*/200));
}

TEST(Bech32, ConvertBitsPaddingRules)
{
    // 8 -> 5 pads; 5 -> 8 refuses leftover bits that are set or a whole
    // group too many (BIP-173 reference behaviour).
    const std::vector<uint8_t> bytes{0xff};
    auto five = ConvertBits(bytes, 8, 5, /*pad=*/true);
    ASSERT_TRUE(five);
    // The bits 11111111 split into 11111 (31) and 111, which is padded with two zeros to 11100
    // (28). Going back, those two zero bits are dropped.
    EXPECT_EQ(*five, (std::vector<uint8_t>{31, 28}));
    auto back = ConvertBits(*five, 5, 8, /*pad=*/false);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);

    // 29 is 11101, so its last padding bit is set. In the second case the extra 0 adds five bits
    // that no byte needs. 32 takes six bits.
    struct Case {
        std::vector<uint8_t> values;
        std::string message;
    } cases[] = {
        {{31, 29}, "bech32: invalid padding"},     // a padding bit set
        {{31, 28, 0}, "bech32: invalid padding"},  // 5 leftover bits
        {{32}, "bech32: value out of range for 5-bit groups"},
    };
    for (const auto& c : cases) {
        auto r = ConvertBits(c.values, 5, 8, /*pad=*/false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

}  // namespace
}  // namespace larkpost::nostr
