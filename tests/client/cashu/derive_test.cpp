/*
 * Checks how a seed, a keyset id and a counter turn into a secret and its blinding factor, and how
 * a Nostr secret key turns into a wallet seed. Vectors pin the exact values, and tests on random
 * input check that equal inputs repeat and that a change to one input changes the result.
 */
#include "client/cashu/derive.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/nostr/hex.h"
#include "tests/client/cashu/testkit.h"

namespace larkpost::cashu {
namespace {

using testing::Bytes;
using testing::LoadVectors;

std::string Hex(std::span<const uint8_t> b) { return nostr::HexEncode(b); }

TEST(DeriveV2, PublishedVectors)
{
    const auto v = LoadVectors("cashu_nut13.json");
    const auto seed = Bytes(v["seed"]);
    ASSERT_EQ(seed.size(), 64u);
    const std::string id = v["keyset_id"];
    // Fixing the count keeps a shortened vector file from passing, and the next test relies on
    // entry 3 being there.
    ASSERT_EQ(v["derivations"].size(), 5u);
    for (const auto& c : v["derivations"]) {
        SCOPED_TRACE(c["counter"].get<uint64_t>());
        auto d = DeriveV2(seed, id, c["counter"]);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->Secret, c["secret"].get<std::string>());
        EXPECT_EQ(Hex(d->R.Bytes()), c["r"].get<std::string>());
    }
}

TEST(DeriveV2, UpperCaseIdentifierIsTheSameKeyset)
{
    const auto v = LoadVectors("cashu_nut13.json");
    const auto seed = Bytes(v["seed"]);
    std::string upper = v["keyset_id"];
    // The cast matters because std::toupper is undefined for negative values, which a plain char
    // can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Counter 3 is compared with derivations[3], so the vectors must list their counters from 0
    // upward.
    auto d = DeriveV2(seed, upper, 3);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Secret, v["derivations"][3]["secret"].get<std::string>());
    EXPECT_EQ(Hex(d->R.Bytes()), v["derivations"][3]["r"].get<std::string>());
}

TEST(DeriveV2, RefusesIdentifiersThatAreNotVersion01)
{
    const auto seed = testing::RandomBytes(64);
    struct Case {
        std::string id, shown;
    } cases[] = {
        {"009a1f293253e41e", "\"009a1f293253e41e\""},
        {"00" + std::string(64, 'a'), "\"00" + std::string(64, 'a') + "\""},
        {"02" + std::string(64, 'a'), "\"02" + std::string(64, 'a') + "\""},
        {"", "\"\""},
        {"011", "\"011\""},            // odd length
        {"01zz", "\"01zz\""},          // not hex
        {"01 aa", "\"01 aa\""},        // space
        {"a\"b\\", "\"a\\\"b\\\\\""},  // quote and backslash escaped
        {"01\n\t", "\"01\\n\\t\""},
        {std::string("01\x00\x7f\xff", 5), "\"01\\x00\\x7f\\xff\""},
        {"01\xc3\xa9", "\"01\xc3\xa9\""},  // printable UTF-8 stays
        {"\xc2\x85", "\"\\u0085\""},       // C1 control
        {"01\xc3", "\"01\\xc3\""},         // cut UTF-8 sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto d = DeriveV2(seed, c.id, 0);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), "cashu: keyset " + c.shown + " is not a version-01 keyset");
    }
}

TEST(DeriveV2, SameInputsSameOutputsNextCounterUnrelated)
{
    const auto seed = testing::RandomBytes(64);
    const std::string id = "01" + Hex(testing::RandomBytes(32));
    std::set<std::string> seen;
    // The counters sit on byte borders. Cut to 32 bits, 2^32 would repeat the secret of counter 0
    // and the set below would report it; 2^56 changes the top byte alone.
    for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{1} << 32,
                             uint64_t{1} << 56, ~uint64_t{0}}) {
        SCOPED_TRACE(counter);
        auto a = DeriveV2(seed, id, counter);
        auto b = DeriveV2(seed, id, counter);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->Secret, b->Secret);
        EXPECT_EQ(a->R.Bytes(), b->R.Bytes());
        EXPECT_EQ(a->Secret.size(), 64u);
        // The secret is 64 lower-case hex digits of text, and that text is what gets hashed when
        // it is blinded.
        EXPECT_EQ(a->Secret.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Every secret and every r is new: no two counters share a byte of
        // input order, and the secret never equals r.
        EXPECT_TRUE(seen.insert(a->Secret).second);
        // Secrets and r values share one set in the same 64-digit form, so a match between a
        // secret and the r of another counter is caught too.
        EXPECT_TRUE(seen.insert(Hex(a->R.Bytes())).second);
    }
    // Another seed or another keyset gives other values for the same counter.
    auto base = DeriveV2(seed, id, 7);
    auto other_seed = DeriveV2(testing::RandomBytes(64), id, 7);
    auto other_id = DeriveV2(seed, "01" + Hex(testing::RandomBytes(32)), 7);
    ASSERT_TRUE(base && other_seed && other_id);
    EXPECT_NE(base->Secret, other_seed->Secret);
    EXPECT_NE(base->Secret, other_id->Secret);
}

TEST(SeedFromNostrKey, PinnedLabel)
{
    // Pins the wallet-seed label: if this value changes, every existing
    // wallet would derive other secrets.
    const auto v = LoadVectors("cashu_larkpost.json")["wallet_seed"];
    const Seed seed = SeedFromNostrKey(Bytes(v["secret_key"]));
    EXPECT_EQ(Hex(seed.Bytes()), v["seed"].get<std::string>());
}

TEST(SeedFromNostrKey, SameKeySameSeed)
{
    const auto key = testing::RandomBytes(32);
    auto other = key;
    // Flipping the lowest bit of the last byte would go unnoticed if the derivation left out the
    // end of the key.
    other[31] ^= 1;
    const Seed a = SeedFromNostrKey(key);
    const Seed b = SeedFromNostrKey(key);
    const Seed c = SeedFromNostrKey(other);
    EXPECT_EQ(Hex(a.Bytes()), Hex(b.Bytes()));
    EXPECT_NE(Hex(a.Bytes()), Hex(c.Bytes()));
}

}  // namespace
}  // namespace larkpost::cashu
