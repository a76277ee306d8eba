/*
 * Covers the bech32 text forms of keys, npub for public and nsec for secret ones. Published pairs
 * are checked in both directions, then random keys go out and back, then damaged or mismatched
 * texts must fail with exact messages. Decoding works in layers, and the messages show which one
 * refused: bech32 errors concern the text and its checksum, nip19 errors the prefix and the byte
 * count inside.
 */
#include "internal/nostr/nip19.h"

#include <gtest/gtest.h>

#include "internal/nostr/bech32.h"
#include "internal/nostr/hex.h"
#include "tests/internal/nostr/vectors.h"

namespace larkpost::nostr {
namespace {

TEST(Nip19, PublishedExamplesBothWays)
{
    const auto doc = testing::LoadVectors("nip19.json");
    ASSERT_FALSE(doc["npub"].empty());
    ASSERT_FALSE(doc["nsec"].empty());
    for (const auto& v : doc["npub"]) {
        const std::string hex = v["hex"], text = v["bech32"];
        auto encoded = EncodeNpub(hex);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, text);
        auto decoded = DecodeNpub(text);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(HexEncode(*decoded), hex);
    }
    for (const auto& v : doc["nsec"]) {
        const std::string hex = v["hex"], text = v["bech32"];
        auto sk = SecretKey::FromHex(hex);
        ASSERT_TRUE(sk);
        EXPECT_EQ(EncodeNsec(*sk), text);
        auto decoded = DecodeNsec(text);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->Hex(), hex);
    }
}

TEST(Nip19, RandomKeysRoundTrip)
{
    for (int i = 0; i < 32; ++i) {
        const SecretKey sk = SecretKey::Generate();
        const std::string nsec = EncodeNsec(sk);
        // 32 bytes are 256 bits, which take 52 characters of 5 bits. With "nsec", the separator
        // "1" and 6 checksum characters that makes 4 + 1 + 52 + 6 = 63.
        EXPECT_EQ(nsec.size(), 63u);
        EXPECT_EQ(nsec.rfind("nsec1", 0), 0u);
        auto back = DecodeNsec(nsec);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->bytes(), sk.bytes());

        auto pub = PublicKeyBytes(sk);
        ASSERT_TRUE(pub);
        auto npub_back = DecodeNpub(EncodeNpub(*pub));
        ASSERT_TRUE(npub_back);
        EXPECT_EQ(*npub_back, *pub);
    }
}

TEST(Nip19, Refusals)
{
    const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
    const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
    std::string upper_nsec = nsec;
    for (char& c : upper_nsec) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = nsec;
    // Both 'q' and 'p' belong to the bech32 alphabet, so the changed text stays well formed and
    // only the checksum can catch it. The choice between them ensures that the character really
    // changes.
    flipped[20] = flipped[20] == 'q' ? 'p' : 'q';
    std::string mixed = nsec;
    // Position 10 holds the letter 'm'. A digit there would be left as it is by toupper, and the
    // text would not be mixed case.
    mixed[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[10])));

    // Well-formed bech32 with the right prefix but 31 or 33 bytes inside.
    std::vector<uint8_t> short_bytes(31, 7), long_bytes(33, 7);
    // ConvertBits regroups the bytes into 5-bit values and pads the last one: 31 bytes, 248 bits,
    // become 50 values. The checksum is computed over that, so it is right and only the length
    // check is left to refuse the text.
    const std::string nsec31 = Bech32Encode("nsec", *ConvertBits(short_bytes, 8, 5, true));
    const std::string nsec33 = Bech32Encode("nsec", *ConvertBits(long_bytes, 8, 5, true));

    // The two swapped-prefix cases use intact strings, so they pass the checksum and fail on the
    // prefix. Cutting nsec to 60 characters still leaves enough for a checksum, a wrong one, while
    // "nsec1" has no data at all.
    struct Case {
        std::string text;
        bool as_nsec;
        std::string message;
    } cases[] = {
        {npub, true, "nip19: expected prefix \"nsec\", got \"npub\""},
        {nsec, false, "nip19: expected prefix \"npub\", got \"nsec\""},
        {flipped, true, "bech32: invalid checksum"},
        {mixed, true, "bech32: mixed case"},
        {nsec.substr(0, 60), true, "bech32: invalid checksum"},
        {nsec31, true, "nip19: expected 32 bytes in nsec, got 31"},
        {nsec33, true, "nip19: expected 32 bytes in nsec, got 33"},
        {"nsec1", true, "bech32: data part too short for a checksum"},
        {"", true, "bech32: missing separator '1'"},
    };
    for (const auto& c : cases) {
        std::string message;
        if (c.as_nsec) {
            auto r = DecodeNsec(c.text);
            ASSERT_FALSE(r) << c.text;
            message = r.error().message();
            EXPECT_EQ(r.error().kind(), base::ErrorKind::Decode);
        } else {
            auto r = DecodeNpub(c.text);
            ASSERT_FALSE(r) << c.text;
            message = r.error().message();
        }
        EXPECT_EQ(message, c.message) << c.text;
    }
    // An all upper-case string is valid bech32 (BIP-173) and decodes to the same key.
    auto upper = DecodeNsec(upper_nsec);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->Hex(), "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");
}

}  // namespace
}  // namespace larkpost::nostr
