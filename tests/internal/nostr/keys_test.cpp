/*
 * Exercises secret keys from hex text or random generation through to the public key derived from
 * them. Parsing looks at the form of the text alone, so a number that is no valid secp256k1 scalar
 * still becomes a SecretKey and is refused when it is used. The tests pin both stages, the
 * agreement between the ways of checking and using a key, and the memory that holds the bytes.
 * Published BIP-340 vectors serve as the outside reference.
 */
#include "internal/nostr/keys.h"

#include <set>

#include <gtest/gtest.h>
#include <secp256k1.h>

#include "tests/internal/nostr/vectors.h"

namespace larkpost::nostr {
namespace {

std::string lower(std::string s)
{
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Keys, PublicKeyMatchesBip340Vectors)
{
    const auto doc = testing::LoadVectors("bip340_pubkeys.json");
    ASSERT_FALSE(doc["vectors"].empty());
    for (const auto& v : doc["vectors"]) {
        // The vectors are upper-case: FromHex must accept that and Hex() must
        // give the canonical lower-case form back.
        auto sk = SecretKey::FromHex(v["secret_key"].get<std::string>());
        ASSERT_TRUE(sk) << sk.error().message();
        EXPECT_EQ(sk->Hex(), lower(v["secret_key"]));
        auto pub = PublicKeyHex(*sk);
        ASSERT_TRUE(pub) << pub.error().message();
        EXPECT_EQ(*pub, lower(v["public_key"])) << "vector " << v["index"];
    }
}

TEST(Keys, FromHexRejects)
{
    // An odd length is reported before a wrong one: 63 digits give the first message, 62 and 66
    // the second. The "nsec1" text is filled up to 64 characters, so its length is right and the
    // bad character is what gets reported.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {std::string(63, 'a'), "odd length hex string"},
        {std::string(62, 'a'), "expected 64 hex digits, got 62"},
        {std::string(66, 'a'), "expected 64 hex digits, got 66"},
        {"", "expected 64 hex digits, got 0"},
        {"nsec1" + std::string(59, 'q'), "invalid hex character 'n' at 0"},
        {std::string(63, '0') + "x", "invalid hex character 'x' at 63"},
    };
    for (const auto& c : cases) {
        auto sk = SecretKey::FromHex(c.text);
        ASSERT_FALSE(sk) << c.text;
        EXPECT_EQ(sk.error().message(), c.message);
    }
}

TEST(Keys, InvalidScalarsAreRefusedWhereUsed)
{
    // Zero, a number far above the group order, and the order itself. Each is 64 good hex digits,
    // so FromHex must succeed and the Crypto error must come from PublicKeyHex.
    for (const std::string& hex : {std::string(64, '0'), std::string(64, 'f'),
                                   std::string{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"}}) {
        auto sk = SecretKey::FromHex(hex);
        ASSERT_TRUE(sk);
        auto pub = PublicKeyHex(*sk);
        ASSERT_FALSE(pub) << hex;
        EXPECT_EQ(pub.error().kind(), base::ErrorKind::Crypto);
    }
}

// The cheap check and Keypair refuse exactly what deriving the public key
// refuses, with the same error; a Keypair holds that public key.
TEST(Keys, CheckSecretKeyAndKeypairAgreeWithUse)
{
    // Valid secret keys run from 1 to the order minus 1. The list therefore tries both sides of
    // each end: 0 and 1, then the number ending in 40 and the order ending in 41.
    const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    const std::string below_order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    for (const std::string& hex : {std::string(64, '0'), std::string(63, '0') + "1", below_order, order, std::string(64, 'f'),
                                   std::string{"7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a"}}) {
        SCOPED_TRACE(hex);
        auto sk = SecretKey::FromHex(hex);
        ASSERT_TRUE(sk);
        auto check = CheckSecretKey(*sk);
        auto pair = Keypair::FromSecret(*sk);
        auto pub = PublicKeyHex(*sk);
        // Both asserts come before the branch, so when pub has failed, check and pair are known to
        // hold errors that can be read.
        ASSERT_EQ(check.has_value(), pub.has_value());
        ASSERT_EQ(pair.has_value(), pub.has_value());
        if (!pub) {
            EXPECT_EQ(check.error().kind(), pub.error().kind());
            EXPECT_EQ(check.error().message(), pub.error().message());
            EXPECT_EQ(pair.error().kind(), pub.error().kind());
            EXPECT_EQ(pair.error().message(), pub.error().message());
            continue;
        }
        EXPECT_EQ(pair->PublicKeyHex(), *pub);
        EXPECT_EQ(pair->PublicKey(), *PublicKeyBytes(*sk));
        EXPECT_EQ(pair->Secret().bytes(), sk->bytes());
    }
}

TEST(Keys, GenerateGivesDistinctValidKeys)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const SecretKey sk = SecretKey::Generate();
        EXPECT_EQ(secp256k1_ec_seckey_verify(Secp(), sk.bytes().data()), 1);
        EXPECT_TRUE(PublicKeyHex(sk));
        seen.insert(sk.Hex());
    }
    // A set drops duplicates, so a size of 64 means that no two generated keys were equal.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Keys, BytesLiveInSecretMemoryOfTheirOwn)
{
    const std::array<uint8_t, 32> raw{1, 2, 3};
    // One key for each way of making one: generated, parsed, built from raw bytes, and default
    // constructed.
    const SecretKey made[] = {SecretKey::Generate(), *SecretKey::FromHex(std::string(63, '0') + "1"), SecretKey{raw},
                              SecretKey{}};
    for (const SecretKey& sk : made) {
        EXPECT_TRUE(base::IsSecretMemory(sk.bytes().data()));
        // A copy must get a buffer of its own, also in secret memory, with equal contents; a
        // shared buffer would give equal addresses.
        const SecretKey copy = sk;
        EXPECT_TRUE(base::IsSecretMemory(copy.bytes().data()));
        EXPECT_NE(copy.bytes().data(), sk.bytes().data());
        EXPECT_EQ(copy.bytes(), sk.bytes());
    }
    EXPECT_EQ(made[2].bytes(), raw);
}

}  // namespace
}  // namespace larkpost::nostr
