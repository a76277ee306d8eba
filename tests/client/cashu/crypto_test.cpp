/*
 * Checks the wallet's side of Cashu blind signatures against published vectors and against mint
 * answers computed in the tests themselves. A secret text is hashed to a curve point Y, blinded
 * with r into B_, multiplied by a mint key k into C_, and unblinded into C, which has to equal
 * k*Y. Outputs that carry such B_ values then feed the mint-quote digests, whose signatures are
 * verified through a direct libsecp256k1 call. The DLEQ tests at the end cover the proof that C_
 * was made with the private key behind a given public key. Tests on random keys assert relations
 * between values, those on vectors assert exact results.
 */
#include "client/cashu/crypto.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "client/cashu/curve.h"
#include "client/cashu/keyset.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "tests/client/cashu/testkit.h"

namespace larkpost::cashu {
namespace {

using testing::Bytes;
using testing::LoadVectors;
using testing::MulPoint;
using testing::Outputs;
using testing::PubOf;
using testing::RandomScalarBytes;
using testing::ScalarFromHex;

// Taking a span lets the tests pass arrays and vectors of bytes alike.
std::string Hex(std::span<const uint8_t> b) { return nostr::HexEncode(b); }

// BIP-340 verification of a signature over a 32-byte digest against the
// x-only part of a compressed public key.
bool SchnorrVerify(const std::string& sig_hex, const std::array<uint8_t, 32>& digest,
                   const std::string& pubkey_hex)
{
    const auto sig = Bytes(sig_hex);
    const auto pub = Bytes(pubkey_hex);
    // The sizes are checked first because libsecp256k1 takes bare pointers and reads 64 and 32
    // bytes from them whatever the vectors really hold.
    if (sig.size() != 64 || pub.size() != 33) return false;
    secp256k1_xonly_pubkey xonly;
    // The + 1 skips the 02 or 03 prefix, since BIP-340 keys are the x coordinate alone with an
    // even Y implied. Parsing fails when no curve point has this x, and that counts as a failed
    // verification.
    if (secp256k1_xonly_pubkey_parse(nostr::Secp(), &xonly, pub.data() + 1) != 1) return false;
    return secp256k1_schnorrsig_verify(nostr::Secp(), sig.data(), digest.data(), digest.size(), &xonly) == 1;
}

TEST(HashToCurve, PublishedVectors)
{
    const auto v = LoadVectors("cashu_nut00.json");
    // With an empty list the loop below would run zero times and the test would pass without
    // checking a thing.
    ASSERT_FALSE(v["hash_to_curve"].empty());
    for (const auto& c : v["hash_to_curve"]) {
        SCOPED_TRACE(c["message"].get<std::string>());
        auto p = HashToCurve(Bytes(c["message"]));
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->Hex(), c["point"].get<std::string>());
    }
}

TEST(HashToCurve, ResultAlwaysHasEvenY)
{
    // The lengths run from 0 to 63, so the empty message is covered too.
    for (int i = 0; i < 64; ++i) {
        const auto msg = testing::RandomBytes(static_cast<size_t>(i));
        auto p = HashToCurve(msg);
        ASSERT_TRUE(p);
        // A compressed point starts with 02 for an even Y and 03 for an odd one, so the first byte
        // alone shows the parity.
        EXPECT_EQ(p->Compressed()[0], 0x02);
    }
}

TEST(Blind, PublishedVectors)
{
    const auto v = LoadVectors("cashu_nut00.json");
    ASSERT_FALSE(v["blinded_messages"].empty());
    for (const auto& c : v["blinded_messages"]) {
        // These vectors hash the bytes that x spells, so hand Blind those
        // bytes as its text.
        const auto x = Bytes(c["x"]);
        // The iterator pair sets the length, so a zero byte in x stays part of the secret and does
        // not end it.
        const std::string secret(x.begin(), x.end());
        auto b = Blind(secret, ScalarFromHex(c["r"]));
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_EQ(b->Hex(), c["B_"].get<std::string>());
    }
}

TEST(Blind, HashesTheSecretTextNotTheBytesItSpells)
{
    // As text this secret is 64 bytes long, decoded it is 32. Both readings hash to a valid point,
    // so a mix-up raises no error and shows only when the results are compared.
    const std::string secret = "d340cc2e0eb63302fbe43503f00c3356b2b305361c891dd2e749e3c1bad17f7a";
    const auto r = ScalarFromHex("99fce58439fc37412ab3468b73db0569322588f62fb3a49182d67e23d877824a");
    auto from_text = Blind(secret, r);
    ASSERT_TRUE(from_text);
    // The published B_ for these inputs hashes the decoded bytes.
    EXPECT_NE(from_text->Hex(), "033b1a9737a40cc3fd9b6af4b723632b76a67a36782596304612a6c2bfb5197e6d");

    auto y_text = Y(secret);
    auto y_bytes = HashToCurve(Bytes(secret));
    ASSERT_TRUE(y_text && y_bytes);
    // Y already returns the point as hex text, while HashToCurve returns the point itself, hence
    // the Hex() call on one side.
    EXPECT_NE(*y_text, y_bytes->Hex());
}

// For any secret s, blinding factor r and mint key k:
// Unblind(k*Blind(s, r), r, k*G) == k*HashToCurve(s).
TEST(Unblind, RecoversTheMintSignatureOnY)
{
    // Covers the empty text, one character, a typical 64-digit secret, a long one, and bytes that
    // are not valid UTF-8. The explicit length 2 keeps the leading zero byte, which would
    // otherwise end the string at once.
    const std::vector<std::string> secrets = {
        "", "a", "407915bc212be61a77e3e6d2aeb4c727980bda51cd06a6afc29e2861768a7837",
        std::string(1000, 'z'), std::string("\0\xff", 2)};
    for (const auto& secret : secrets) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(secret.size());
            const auto r_bytes = RandomScalarBytes();
            const auto k = RandomScalarBytes();
            auto r = Scalar::FromBytes(r_bytes);
            ASSERT_TRUE(r);
            auto B_ = Blind(secret, *r);
            ASSERT_TRUE(B_);
            // This step plays the mint: C_ = k*B_ = k*Y + k*r*G. Unblind knows r and K = k*G but
            // not k, and r*K is the same point as k*r*G, so subtracting it leaves k*Y.
            const Point C_ = MulPoint(k, *B_);
            auto C = Unblind(C_, *r, PubOf(k));
            ASSERT_TRUE(C) << C.error().message();
            // Pointer and size hand over the raw bytes of the text, zero bytes included, which is
            // the input Blind has to hash as well for the two sides to agree.
            auto Yp = HashToCurve({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()});
            ASSERT_TRUE(Yp);
            EXPECT_EQ(C->Hex(), MulPoint(k, *Yp).Hex());
        }
    }
}

TEST(Unblind, WrongBlindingFactorOrKeyGivesAnotherPoint)
{
    const auto r = ScalarFromHex("99fce58439fc37412ab3468b73db0569322588f62fb3a49182d67e23d877824a");
    const auto other_r = ScalarFromHex("f78476ea7cc9ade20f9e05e58a804cf19533f03ea805ece5fee88c8e2874ba50");
    const auto k = RandomScalarBytes();
    const std::string text = "secret";
    auto B_ = Blind(text, r);
    auto Yp = HashToCurve({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(B_ && Yp);
    const Point want = MulPoint(k, *Yp);
    const Point C_ = MulPoint(k, *B_);
    // With another r' the result is k*Y + (r - r')*K, a valid point that is merely the wrong one.
    // Unblind cannot notice this, so it has to succeed here and the difference shows in the
    // comparison with want.
    auto wrong_r = Unblind(C_, other_r, PubOf(k));
    // The same holds for another key K': what stays behind is r*(K - K'). The fresh random key
    // equals k with negligible probability.
    auto wrong_k = Unblind(C_, r, PubOf(RandomScalarBytes()));
    ASSERT_TRUE(wrong_r && wrong_k);
    EXPECT_FALSE(*wrong_r == want);
    EXPECT_FALSE(*wrong_k == want);
}

// A mint that answers C_ = r*K would make C the point at infinity, which no
// proof can carry; it must come back as an error, not a crash or a bogus point.
TEST(Unblind, PointAtInfinityIsRefused)
{
    const auto r_bytes = RandomScalarBytes();
    const auto k = RandomScalarBytes();
    auto r = Scalar::FromBytes(r_bytes);
    ASSERT_TRUE(r);
    const Point K = PubOf(k);
    // The mint's answer and the unblinding must use the same r. MulPoint takes it as bytes and
    // Unblind as a Scalar, which is why r_bytes is kept next to r.
    auto C = Unblind(MulPoint(r_bytes, K), *r, K);
    ASSERT_FALSE(C);
    EXPECT_EQ(C.error().message(), "cashu: unblinded signature is the point at infinity");
    EXPECT_EQ(C.error().kind(), base::ErrorKind::Crypto);
}

TEST(Scalar, AcceptsOnlyOneToOrderMinusOne)
{
    // n is the order of the secp256k1 group. Both 0 and n act as zero, because n*G is the point at
    // infinity, so the accepted range is 1 to n - 1 and the cases sit on both of its ends.
    const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    const std::string n_minus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    struct Case {
        std::string hex;
        bool ok;
    } cases[] = {
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1", true},
        {n_minus_1, true},
        {n, false},
        {std::string(64, 'f'), false},
        {std::string(62, '0') + "01", true},
        {std::string(62, '1'), false},  // 31 bytes
        {std::string(66, '1'), false},  // 33 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto s = Scalar::FromBytes(Bytes(c.hex));
        EXPECT_EQ(static_cast<bool>(s), c.ok);
        if (s) {
            // An accepted value must come back byte for byte, with its leading zeros. For a value
            // such as 1 that means 31 zero bytes before the last one.
            EXPECT_EQ(Hex(s->Bytes()), c.hex);
        } else {
            // Wrong length and wrong range give the same message, so callers cannot tell them
            // apart by it.
            EXPECT_EQ(s.error().message(), "cashu: invalid scalar");
        }
    }
}

TEST(MintQuoteMessage, PublishedVectorAndItsSignature)
{
    const auto v = LoadVectors("cashu_nut20.json")["current"];
    const auto outputs = Outputs(v["outputs"]);
    auto digest = MintQuoteMessage(v["quote"].get<std::string>(), outputs);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(Hex(*digest), v["digest"].get<std::string>());
    // Verifying the published signature over the computed digest ties the digest to the vector's
    // key as well, not just to its hex.
    EXPECT_TRUE(SchnorrVerify(v["signature"], *digest, v["pubkey"]));
}

TEST(MintQuoteMessage, WorkedExamples)
{
    const auto v = LoadVectors("cashu_larkpost.json");
    ASSERT_FALSE(v["mint_quote_messages"].empty());
    for (const auto& c : v["mint_quote_messages"]) {
        SCOPED_TRACE(c["message"].get<std::string>());
        const auto outputs = Outputs(c["outputs"]);
        auto digest = MintQuoteMessage(c["quote"].get<std::string>(), outputs);
        ASSERT_TRUE(digest);
        EXPECT_EQ(Hex(*digest), c["digest"].get<std::string>());
        // MintQuoteMessage can fail because it decodes B_ from hex. The legacy form hashes the
        // text as it stands, so it returns the digest directly and needs no check.
        EXPECT_EQ(Hex(MintQuoteMessageLegacy(c["quote"].get<std::string>(), outputs)),
                  c["legacy_digest"].get<std::string>());
    }
}

// The keyset id is not part of either message; amount and order are.
TEST(MintQuoteMessage, CommitsToAmountsAndOrderButNotKeysetIds)
{
    // P and Q are the generator G and 2*G in compressed form, two distinct points that really lie
    // on the curve.
    const std::string P = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::string Q = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
    // The lists below differ from this one in a single respect, either the ids, one amount, the
    // order or the letter case, so a changed digest can be put down to that one thing.
    const std::vector<BlindedMessage> base = {{8, "01aa", P}, {2, "01aa", Q}};
    const std::vector<BlindedMessage> other_ids = {{8, "00bb", P}, {2, "01cc", Q}};
    const std::vector<BlindedMessage> other_amount = {{8, "01aa", P}, {4, "01aa", Q}};
    const std::vector<BlindedMessage> swapped = {{2, "01aa", Q}, {8, "01aa", P}};
    const std::vector<BlindedMessage> upper = {{8, "01aa", "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"},
                                               {2, "01aa", Q}};
    // The result is dereferenced unchecked, which holds only while the lists passed in have B_
    // values that decode as hex.
    auto d = [](const std::vector<BlindedMessage>& o) { return *MintQuoteMessage("q", o); };
    EXPECT_EQ(d(base), d(other_ids));
    EXPECT_NE(d(base), d(other_amount));
    EXPECT_NE(d(base), d(swapped));
    // B_ enters decoded, so its letter case does not matter here ...
    EXPECT_EQ(d(base), d(upper));
    // ... while the legacy form hashes the text as sent.
    EXPECT_NE(MintQuoteMessageLegacy("q", base), MintQuoteMessageLegacy("q", upper));
    EXPECT_EQ(MintQuoteMessageLegacy("q", base), MintQuoteMessageLegacy("q", other_ids));
    // The quote id is part of the message too: "q" and "r" with the same outputs must give
    // different digests.
    EXPECT_NE(*MintQuoteMessage("q", base), *MintQuoteMessage("r", base));
}

TEST(MintQuoteMessage, RefusesBlindedMessageThatIsNotHex)
{
    // The texts have letters outside the hex digits, an odd length, and a space in the middle.
    for (const std::string bad : {"02zz", "0", "02 79"}) {
        SCOPED_TRACE(bad);
        // The first output decodes, so the error must come from the second and decoding has to go
        // on past the first. "02aa" is much too short for a point, yet MintQuoteMessage lets it
        // pass: it minds the encoding here, not the length.
        const std::vector<BlindedMessage> outputs = {{1, "01", "02aa"}, {1, "01", bad}};
        auto digest = MintQuoteMessage("q", outputs);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().kind(), base::ErrorKind::Decode);
        // The message of HexDecode has to come through unchanged, so rewording it or adding a
        // prefix on the way breaks this check.
        EXPECT_EQ(digest.error().message(), nostr::HexDecode(bad).error().message());

        // Signing refuses such an output before any digest is made.
        auto sig = SignMintQuote(nostr::SecretKey::Generate(), "q", outputs);
        ASSERT_FALSE(sig);
        EXPECT_EQ(sig.error().message(), "cashu: refusing to sign a mint request with a malformed output");
    }
}

TEST(MintQuoteMessageLegacy, PublishedVector)
{
    const auto v = LoadVectors("cashu_nut20.json")["legacy"];
    const auto outputs = Outputs(v["outputs"]);
    const auto digest = MintQuoteMessageLegacy(v["quote"].get<std::string>(), outputs);
    // The vector stores the message as hex, and decoding it gives back the text that was hashed.
    const auto message = Bytes(v["message"]);
    // The published message is the quote followed by every B_ as text.
    EXPECT_EQ(std::string(message.begin(), message.end()),
              v["quote"].get<std::string>() + outputs[0].B + outputs[1].B + outputs[2].B + outputs[3].B +
                  outputs[4].B);
    EXPECT_TRUE(SchnorrVerify(v["valid_signature"], digest, v["pubkey"]));
    // A second signature over the same digest must fail, which also shows that SchnorrVerify can
    // say no.
    EXPECT_FALSE(SchnorrVerify(v["invalid_signature"], digest, v["pubkey"]));
}

TEST(SignMintQuote, BothFormsVerifyUnderTheWalletKey)
{
    const auto v = LoadVectors("cashu_nut20.json")["current"];
    const auto outputs = Outputs(v["outputs"]);
    // The public key of secret 1 is 1*G, the generator itself.
    auto one = nostr::SecretKey::FromHex(std::string(63, '0') + "1");
    ASSERT_TRUE(one);
    const std::string quote = v["quote"];
    const std::string pubkey = v["pubkey"];  // the key of secret 1

    auto sig = SignMintQuote(*one, quote, outputs);
    ASSERT_TRUE(sig) << sig.error().message();
    // A Schnorr signature has 64 bytes, which makes 128 hex digits.
    EXPECT_EQ(sig->size(), 128u);
    // Decoding drops the letter case and HexEncode writes small letters, so the round trip gives
    // the same text only if the signature had no capitals.
    EXPECT_EQ(*sig, nostr::HexEncode(Bytes(*sig)));  // lower-case
    EXPECT_TRUE(SchnorrVerify(*sig, *MintQuoteMessage(quote, outputs), pubkey));
    // The signature must fail against the digest of the other form, here and for the legacy one
    // below. If the two functions were swapped or shared one digest, this would catch it.
    EXPECT_FALSE(SchnorrVerify(*sig, MintQuoteMessageLegacy(quote, outputs), pubkey));

    auto legacy = SignMintQuoteLegacy(*one, quote, outputs);
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(SchnorrVerify(*legacy, MintQuoteMessageLegacy(quote, outputs), pubkey));
    EXPECT_FALSE(SchnorrVerify(*legacy, *MintQuoteMessage(quote, outputs), pubkey));
}

TEST(SignMintQuote, RefusesKeyThatIsNotAScalar)
{
    // The output is well formed, so the refusal can only come from the key.
    const std::vector<BlindedMessage> outputs = {
        {1, "01", "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"}};
    for (const std::string& hex :
         {std::string(64, '0'), std::string("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")}) {
        auto key = nostr::SecretKey::FromHex(hex);
        // SecretKey::FromHex takes both 0 and n, so a key object that exists is no proof of a
        // usable scalar. The range check is left to the signing functions.
        ASSERT_TRUE(key);
        auto sig = SignMintQuote(*key, "q", outputs);
        ASSERT_FALSE(sig);
        EXPECT_EQ(sig.error().message(), "cashu: invalid signing key");
        auto legacy = SignMintQuoteLegacy(*key, "q", outputs);
        ASSERT_FALSE(legacy);
        EXPECT_EQ(legacy.error().message(), "cashu: invalid signing key");
    }
}

// The signing key is the agent's Nostr identity: a NUT-20 signature must
// never cover a digest the counterpart chose alone. Each refused request
// would otherwise have the key sign SHA-256 of text the quote id supplies
// (the legacy form) or of a message without the wallet's outputs.
TEST(SignMintQuote, RefusesRequestsThatCouldMakeItAnOracle)
{
    const nostr::SecretKey key = nostr::SecretKey::Generate();
    const std::string P = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::vector<BlindedMessage> one = {{8, "01aa", P}};
    // This has the shape of the array whose SHA-256 is a Nostr event id: 0, public key, time,
    // kind, tags, content. With no outputs the legacy message would be exactly this text, and a
    // signature over its digest would count as one over the event.
    const std::string event = R"([0,"ab",1700000000,1,[],"hi"])";
    struct Case {
        const char* name;
        std::string quote;
        std::vector<BlindedMessage> outputs;
    };
    // Apart from the row that joins an event id with an empty list, a row spoils either the id or
    // the outputs and leaves the other acceptable. The id of 129 characters pairs with the
    // accepted one of 128 below to fix the limit, and "04" + P.substr(2) keeps the full 66 digits
    // so that just the prefix is off.
    const std::vector<Case> refused = {
        {"no outputs", "6f1d4c3e-2b7a-4d35-9a0e-8c1b5f3e2d10", {}},
        {"a Nostr event as the id", event, one},
        {"a Nostr event as the id, no outputs", event, {}},
        {"an output of 0 sats", "q", {{0, "01aa", P}}},
        {"an output that is not a point's hex", "q", {{8, "01aa", "02aa"}}},
        {"an output in upper case", "q", {{8, "01aa", "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"}}},
        {"an output with another prefix", "q", {{8, "01aa", "04" + P.substr(2)}}},
        {"an empty id", "", one},
        {"an id of 129 characters", std::string(129, 'a'), one},
        {"a space", "a b", one},
        {"a quote", "a\"b", one},
        {"a backslash", "a\\b", one},
        {"a brace", "{a", one},
        {"a bracket", "a]", one},
        {"a control character", "a\nb", one},
        {"beyond ASCII", "a\xC3\xA9", one},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The braced list compiles because both functions have the same signature. Changing the
        // parameters of one means changing the other or splitting this loop.
        for (auto* sign : {&SignMintQuote, &SignMintQuoteLegacy}) {
            auto sig = (*sign)(key, c.quote, c.outputs);
            ASSERT_FALSE(sig);
            EXPECT_EQ(sig.error().kind(), base::ErrorKind::Invalid);
            // rfind with position 0 looks at the start of the string alone, so a result of 0 means
            // the message begins with this prefix. What follows it may differ by rule.
            EXPECT_EQ(sig.error().message().rfind("cashu: refusing to sign ", 0), 0u) << sig.error().message();
        }
    }
    // Real ids: UUIDs and base64url text, up to 128 characters.
    for (const std::string& quote :
         std::vector<std::string>{"6f1d4c3e-2b7a-4d35-9a0e-8c1b5f3e2d10", "pWF0Zl9xdW90ZS1pZA_-", std::string(128, 'Z')}) {
        SCOPED_TRACE(quote);
        auto sig = SignMintQuoteLegacy(key, quote, one);
        ASSERT_TRUE(sig) << sig.error().message();
        // PublicKeyHex gives the x coordinate without a prefix. The "02" brings it to the 33 bytes
        // SchnorrVerify asks for and is skipped again there.
        EXPECT_TRUE(SchnorrVerify(*sig, MintQuoteMessageLegacy(quote, one), "02" + *nostr::PublicKeyHex(key)));
        EXPECT_TRUE(SignMintQuote(key, quote, one));
    }
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failed parse the test is already marked as failed, and the random
// point merely gives the caller something valid to go on with.
Point PointFromHex(const std::string& hex)
{
    auto p = parsePub(hex);
    EXPECT_TRUE(p) << hex;
    return p ? *p : PubOf(RandomScalarBytes());
}

TEST(DLEQ, PublishedVectors)
{
    const auto v = LoadVectors("cashu_nut12.json");
    std::vector<Point> points;
    for (const auto& h : v["hash_e"]["points"]) points.push_back(PointFromHex(h.get<std::string>()));
    // Checking the challenge hash on its own tells a mistake in the hash input apart from one in
    // the curve arithmetic of VerifyDLEQ.
    EXPECT_EQ(Hex(HashE(points)), v["hash_e"]["e"].get<std::string>());

    for (const auto& c : v["blind_signatures"]) {
        SCOPED_TRACE(c["C_"].get<std::string>());
        EXPECT_TRUE(VerifyDLEQ(PointFromHex(c["A"]), PointFromHex(c["B_"]), PointFromHex(c["C_"]), Bytes(c["e"]),
                               Bytes(c["s"])));
    }

    // A proof's DLEQ carries r: B_ = Y + r*G and C_ = C + r*A bring it back
    // to the blind signature the mint proved.
    const auto& p = v["proof"];
    // r is needed in two forms: as a Scalar for Blind, and as bytes for the multiplication r*A.
    const Scalar r = ScalarFromHex(p["r"]);
    auto B_ = Blind(p["secret"].get<std::string>(), r);
    ASSERT_TRUE(B_);
    const Point A = PointFromHex(p["A"]);
    const Point rA = MulPoint(Bytes(p["r"]), A);
    const Point C = PointFromHex(p["C"]);
    const secp256k1_pubkey* terms[2] = {&C.Raw(), &rA.Raw()};
    secp256k1_pubkey c_;
    // The combine call adds the listed points and returns 0 when the sum is the point at infinity.
    // Then c_ would hold no usable key, so the check has to come before it is wrapped in a Point.
    ASSERT_EQ(secp256k1_ec_pubkey_combine(nostr::Secp(), &c_, terms, 2), 1);
    EXPECT_TRUE(VerifyDLEQ(A, *B_, Point{c_}, Bytes(p["e"]), Bytes(p["s"])));
}

// One honest proof, then each way a mint or a proxy could get one wrong.
TEST(DLEQ, EveryTamperedPartFails)
{
    const auto a = RandomScalarBytes();
    const Point A = PubOf(a);
    // B_ can be any point, since the proof says nothing about how it was made. It states only that
    // A = a*G and C_ = a*B_ share the same a.
    const Point B_ = PubOf(RandomScalarBytes());
    const Point C_ = MulPoint(a, B_);
    const auto [e_hex, s_hex] = testing::ProveDLEQ(a, B_, C_);
    const std::vector<uint8_t> e = Bytes(e_hex);
    const std::vector<uint8_t> s = Bytes(s_hex);
    // The honest proof has to pass first. If it failed, the refusals below would all hold for the
    // wrong reason.
    ASSERT_TRUE(VerifyDLEQ(A, B_, C_, e, s));

    std::vector<uint8_t> one(32, 0);
    // Scalars are big-endian, so setting the last byte gives 1, and PubOf(one) is then G itself.
    one[31] = 1;
    const Point G = PubOf(one);
    const Point other = PubOf(RandomScalarBytes());
    // Takes its argument by value, so e and s stay intact for the other rows.
    auto flipped = [](std::vector<uint8_t> b) {
        b[31] ^= 1;
        return b;
    };
    const std::vector<uint8_t> zero(32, 0);
    // n is zero modulo the group order but not a valid scalar. The row that uses it checks that s
    // is range-checked and not quietly reduced.
    const std::vector<uint8_t> n(curveOrder().begin(), curveOrder().end());
    struct Case {
        const char* name;
        Point A, B_, C_;
        std::vector<uint8_t> e, s;
    };
    // The row with e one byte short checks the length, as the parameters are not fixed-size
    // arrays. In the swapped row both values have 32 bytes, so the length cannot give it away and
    // the equation has to fail.
    const Case cases[] = {
        {"e changed", A, B_, C_, flipped(e), s},
        {"s changed", A, B_, C_, e, flipped(s)},
        {"key of another amount", other, B_, C_, e, s},
        {"generator for C_", A, B_, G, e, s},
        {"another B_", A, other, C_, e, s},
        {"signed with another key", A, B_, MulPoint(RandomScalarBytes(), B_), e, s},
        {"e zero", A, B_, C_, zero, s},
        {"s zero", A, B_, C_, e, zero},
        {"s equal to n", A, B_, C_, e, n},
        {"e short", A, B_, C_, std::vector<uint8_t>(e.begin(), e.end() - 1), s},
        {"e and s swapped", A, B_, C_, s, e},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(VerifyDLEQ(c.A, c.B_, c.C_, c.e, c.s)) << c.name;
    }
}

}  // namespace
}  // namespace larkpost::cashu
