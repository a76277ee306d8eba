/*
 * Checks the shared key that two parties derive, each from its own secret key and the other's
 * public key in hex. Published vectors fix the expected keys and the inputs to refuse; random
 * pairs show that both sides agree. The error kind tells two failures apart: Decode for public key
 * text that is not 64 hex digits, Crypto for well-formed keys that cannot be used.
 */
#include "internal/nostr/nip44.h"

#include <gtest/gtest.h>

#include "internal/nostr/hex.h"
#include "tests/internal/nostr/vectors.h"

namespace larkpost::nostr {
namespace {

TEST(Nip44, PublishedConversationKeys)
{
    const auto doc = testing::LoadVectors("nip44_conversation_key.json");
    ASSERT_FALSE(doc["valid"].empty());
    for (const auto& v : doc["valid"]) {
        auto sk = SecretKey::FromHex(v["sec1"].get<std::string>());
        ASSERT_TRUE(sk);
        auto key = ConversationKey(*sk, v["pub2"].get<std::string>());
        ASSERT_TRUE(key) << v["sec1"] << ": " << key.error().message();
        EXPECT_EQ(HexEncode(*key), v["conversation_key"].get<std::string>()) << v["sec1"];
    }
}

TEST(Nip44, PublishedInvalidInputsAreRefused)
{
    const auto doc = testing::LoadVectors("nip44_conversation_key.json");
    ASSERT_FALSE(doc["invalid"].empty());
    for (const auto& v : doc["invalid"]) {
        // Even for the invalid vectors the secret key must parse, so the refusal has to come from
        // ConversationKey.
        auto sk = SecretKey::FromHex(v["sec1"].get<std::string>());
        ASSERT_TRUE(sk);
        auto key = ConversationKey(*sk, v["pub2"].get<std::string>());
        ASSERT_FALSE(key) << v["note"];
        EXPECT_EQ(key.error().kind(), base::ErrorKind::Crypto) << v["note"];
    }
}

TEST(Nip44, SymmetricBetweenTheTwoParties)
{
    for (int i = 0; i < 16; ++i) {
        const SecretKey a = SecretKey::Generate(), b = SecretKey::Generate();
        auto ab = ConversationKey(a, *PublicKeyHex(b));
        auto ba = ConversationKey(b, *PublicKeyHex(a));
        ASSERT_TRUE(ab && ba);
        EXPECT_EQ(*ab, *ba);
    }
}

TEST(Nip44, MalformedPublicKeyText)
{
    const SecretKey sk = SecretKey::Generate();
    // The last case has 66 digits, an x coordinate behind a parity byte as in the compressed form;
    // only the bare 64 digits are taken.
    for (const std::string& pub : {std::string(63, 'a'), std::string(62, 'a'), std::string(64, 'z'),
                                   "02" + std::string(64, 'a')}) {
        auto key = ConversationKey(sk, pub);
        ASSERT_FALSE(key) << pub;
        EXPECT_EQ(key.error().kind(), base::ErrorKind::Decode) << pub;
        EXPECT_EQ(key.error().message().rfind("nip44: bad public key: ", 0), 0u) << key.error().message();
    }
}

}  // namespace
}  // namespace larkpost::nostr
