/*
 * Checks the hex codec on fixed inputs: whole strings both ways, the exact message for bad text,
 * and decoding into a buffer of fixed size. Results test false on failure and then carry an error
 * whose wording, position included, is compared as it stands.
 */
#include "internal/nostr/hex.h"

#include <array>

#include <gtest/gtest.h>

namespace larkpost::nostr {
namespace {

TEST(Hex, EncodesLowerCaseAndRoundTrips)
{
    // These values sit at the edges of a signed char: 0x7f and 0x80 would show a sign extension.
    const std::vector<uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(HexEncode(bytes), "00017f80abff");
    auto back = HexDecode("00017F80ABff");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(HexEncode({}), "");
    EXPECT_TRUE(HexDecode("")->empty());
}

TEST(Hex, RejectsWithPosition)
{
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"abc", "odd length hex string"},
        {"0x12", "invalid hex character 'x' at 1"},
        {"zz", "invalid hex character 'z' at 0"},
        {"00 1", "invalid hex character ' ' at 2"},
        {std::string{"0\xff"}, "invalid hex character 0xff at 1"},
        // A bad character is named even when the length is odd too.
        {"12g", "invalid hex character 'g' at 2"},
    };
    for (const auto& c : cases) {
        auto r = HexDecode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
        EXPECT_EQ(r.error().kind(), base::ErrorKind::Decode);
    }
}

TEST(Hex, DecodeIntoNeedsExactLengthAndLeavesOutputOnError)
{
    // The nines reveal a partial write: "010203zz" has the right length and three good bytes
    // before the bad pair, yet the buffer must stay untouched.
    std::array<uint8_t, 4> out{9, 9, 9, 9};
    auto r = HexDecodeInto("0102", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "expected 8 hex digits, got 4");
    EXPECT_FALSE(HexDecodeInto("010203zz", out));
    EXPECT_EQ(out, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    ASSERT_TRUE(HexDecodeInto("DEADbeef", out));
    EXPECT_EQ(out, (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
}

}  // namespace
}  // namespace larkpost::nostr
