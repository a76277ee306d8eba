/*
 * Checks how a keyset identifier is computed from its keys, unit, fee and expiry, and how a
 * claimed identifier is held against that result. Two tests take their expected identifiers from
 * JSON vectors; the amount and mismatch tests compare KeysetIDv2 with itself, so they mean
 * something only while the vector tests pass. The rest covers the text forms around curve points:
 * parsing a public key from hex, and turning a proof secret into the hex of its point.
 */
#include "client/cashu/keyset.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/nostr/hex.h"
#include "tests/client/cashu/testkit.h"

namespace larkpost::cashu {
namespace {

using testing::LoadVectors;

// The secp256k1 generator and its double in compressed form. Both are real curve points, so
// parsePub accepts them too.
const std::string kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string k2G = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

// A missing field becomes nullopt, not 0. A field that is present must hold a number, since get
// throws on null.
std::optional<int64_t> Expiry(const nlohmann::json& c)
{
    if (!c.contains("final_expiry")) return std::nullopt;
    return c["final_expiry"].get<int64_t>();
}

TEST(KeysetIDv2, PublishedVectors)
{
    const auto v = LoadVectors("cashu_nut02.json");
    // Without the count, an empty vector list would pass with no check run.
    ASSERT_EQ(v["keysets"].size(), 3u);
    for (const auto& c : v["keysets"]) {
        SCOPED_TRACE(c["id"].get<std::string>());
        const auto keys = c["keys"].get<std::map<std::string, std::string>>();
        const uint64_t fee = c["input_fee_ppk"];
        EXPECT_EQ(KeysetIDv2(keys, c["unit"].get<std::string>(), fee, Expiry(c)), c["id"].get<std::string>());

        KeysetKeys ks{c["id"], c["unit"], keys, Expiry(c)};
        EXPECT_TRUE(VerifyKeysetID(ks, fee));
        // The fee comes from the keyset listing; a different one is a
        // different keyset.
        EXPECT_FALSE(VerifyKeysetID(ks, fee + 1));
    }
}

TEST(KeysetIDv2, WorkedExamples)
{
    const auto v = LoadVectors("cashu_larkpost.json")["keyset_ids"];
    const auto keys = v["keys"].get<std::map<std::string, std::string>>();
    // The cases share one key map, so they differ from each other only in unit, fee and expiry.
    ASSERT_FALSE(v["cases"].empty());
    for (const auto& c : v["cases"]) {
        SCOPED_TRACE(c["text"].get<std::string>());
        EXPECT_EQ(KeysetIDv2(keys, c["unit"].get<std::string>(), c["input_fee_ppk"], Expiry(c)),
                  c["id"].get<std::string>());
    }
}

// The amount enters as the number the key spells, re-written in decimal.
TEST(KeysetIDv2, AmountKeysAreReadAsNumbers)
{
    // Unit, fee and expiry are fixed, so two identifiers can differ only through the amount keys.
    auto id = [](std::map<std::string, std::string> keys) { return KeysetIDv2(keys, "sat", 0, std::nullopt); };
    struct Case {
        const char* name;
        std::map<std::string, std::string> keys, same_as;
    } cases[] = {
        {"leading zero", {{"08", kG}}, {{"8", kG}}},
        {"not a number", {{"x", kG}}, {{"0", kG}}},
        {"signed", {{"+8", kG}}, {{"0", kG}}},
        {"empty key", {{"", kG}}, {{"0", kG}}},
        {"beyond 64 bits", {{"18446744073709551616", kG}}, {{"18446744073709551615", kG}}},
        {"far beyond 64 bits", {{"99999999999999999999999", kG}}, {{"18446744073709551615", kG}}},
    };
    // Text that isn't all digits counts as 0, sign included, and a number too large is held at the
    // 64-bit maximum: 18446744073709551616 is 2^64 and gives the same identifier as 2^64 - 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(id(c.keys), id(c.same_as));
    }
}

TEST(VerifyKeysetID, MismatchNamesBothIdentifiers)
{
    const std::map<std::string, std::string> keys = {{"1", kG}, {"2", k2G}};
    const std::string good = KeysetIDv2(keys, "sat", 0, std::nullopt);
    std::string upper = good;
    // The cast matters because toupper is undefined for a negative char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string tampered = good;
    // Picks a digit that differs from the last one, so the identifier changes whatever it ends in.
    tampered.back() = tampered.back() == '0' ? '1' : '0';

    // The third row moves a key from amount 2 to 4 and the fourth adds an expiry, both under the
    // old identifier. The last shows that a bare "01" prefix is still checked, and refused.
    struct Case {
        std::string id;
        std::map<std::string, std::string> keys;
        std::optional<int64_t> expiry;
    } refused[] = {
        {upper, keys, std::nullopt},  // same digest, other letter case
        {tampered, keys, std::nullopt},
        {good, {{"1", kG}, {"4", k2G}}, std::nullopt},
        {good, keys, 777},
        {"01", keys, std::nullopt},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.id);
        KeysetKeys ks{c.id, "sat", c.keys, c.expiry};
        auto st = VerifyKeysetID(ks, 0);
        ASSERT_FALSE(st);
        // Computed from the row's own keys and expiry: for the first two rows this equals good,
        // for the next two it is a new identifier.
        const std::string computed = KeysetIDv2(c.keys, "sat", 0, c.expiry);
        EXPECT_EQ(st.error().message(),
                  "cashu: keyset id " + c.id + " does not match its keys (" + computed + ")");
    }
    // The unit's letter case doesn't enter the identifier, and an expiry of 0 counts as none.
    EXPECT_TRUE(VerifyKeysetID({good, "SAT", keys, 0}, 0));
}

TEST(VerifyKeysetID, OtherVersionsPassUnchecked)
{
    const std::map<std::string, std::string> keys = {{"1", kG}};
    // The "02" entry has the full 66 characters of a version-01 identifier, so the prefix decides,
    // not the length. "0", "" and "1" are too short to hold a prefix and must pass as well.
    for (const std::string& id :
         std::vector<std::string>{"009a1f293253e41e", "00", "0", "", "02" + std::string(64, 'a'), "1"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(VerifyKeysetID({id, "sat", keys, std::nullopt}, 5));
    }
}

TEST(ParsePub, AcceptsEitherCaseAndWritesLowerCase)
{
    auto lower = parsePub(kG);
    auto upper = parsePub("0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798");
    ASSERT_TRUE(lower && upper);
    EXPECT_TRUE(*lower == *upper);
    // Hex writes lower case even though this point was parsed from upper-case text.
    EXPECT_EQ(upper->Hex(), kG);
}

TEST(ParsePub, PassesDecodingAndParsingErrorsOn)
{
    // Decode rows fail as hex: a bad digit, then an odd count of five. Crypto rows are valid hex
    // but no compressed point; the empty string decodes to zero bytes and so fails only at this
    // second step.
    struct Case {
        std::string text;
        base::ErrorKind kind;
    } cases[] = {
        {"02zz", base::ErrorKind::Decode},
        {"0279b", base::ErrorKind::Decode},
        {"", base::ErrorKind::Crypto},
        {"02", base::ErrorKind::Crypto},
        // x = p + 1, not below the field prime
        {"02fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30", base::ErrorKind::Crypto},
        {"04" + kG.substr(2), base::ErrorKind::Crypto},
        {kG + "00", base::ErrorKind::Crypto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parsePub(c.text);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind(), c.kind);
        if (c.kind == base::ErrorKind::Decode) {
            // The decoder's message has to arrive unchanged, with no prefix added.
            EXPECT_EQ(p.error().message(), nostr::HexDecode(c.text).error().message());
        }
    }
}

TEST(Y, IsTheLowerCaseHexOfHashToCurveOfTheText)
{
    // The first secret looks like hex but is hashed as its 64 characters, not as 32 decoded bytes.
    // An empty secret is valid input.
    for (const std::string secret :
         {"4073dcdae57fd9070e463bd7143dfa98e06c5a5383c7b0b4de8064960bd813db", "", "secret"}) {
        SCOPED_TRACE(secret);
        auto y = Y(secret);
        auto p = HashToCurve({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()});
        ASSERT_TRUE(y && p);
        EXPECT_EQ(*y, p->Hex());
        // A compressed point is 33 bytes, two hex digits each.
        EXPECT_EQ(y->size(), 66u);
        EXPECT_EQ(y->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

}  // namespace
}  // namespace larkpost::cashu
