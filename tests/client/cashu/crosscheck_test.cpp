// Cross-checks against an independent implementation: random cases are drawn
// here, @cashu/cashu-ts computes its answers in Node (crosscheck.mjs), and
// the two must agree to the bit. Where our outputs are fed to it (B_ to sign,
// C and quote signatures to verify) it also judges them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/cashu/crypto.h"
#include "client/cashu/derive.h"
#include "client/cashu/keyset.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "tests/client/cashu/testkit.h"

namespace larkpost::cashu {
namespace {

using nlohmann::json;
using testing::MulPoint;
using testing::PubOf;
using testing::RandomBytes;
using testing::RandomScalarBytes;

// Cases drawn per kind. The blinding and quote tests also require this exact count, so a case that
// Draw() drops is noticed there.
constexpr int kCases = 300;

// Folds 8 random bytes into one number, first byte highest.
uint64_t RandomU64()
{
    const auto b = RandomBytes(8);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
}

// Below 2^53, so that a JavaScript number holds it exactly.
int64_t RandomSafeInt() { return static_cast<int64_t>(RandomU64() & ((uint64_t{1} << 53) - 1)); }

std::string Hex(std::span<const uint8_t> b) { return nostr::HexEncode(b); }

// One keyset case: our id and its inputs.
struct KeysetCase {
    // Keyed by the amount in decimal. The map orders as text ("10" before "2"), and drawing the
    // same amount twice leaves one entry, so a case may hold fewer keys than were drawn.
    std::map<std::string, std::string> keys;
    std::string unit;
    uint64_t fee = 0;
    // Empty and 0 are different inputs: one leaves final_expiry out of the JSON, the other sends
    // it as 0.
    std::optional<int64_t> expiry;
};

// Our results in hex. kY is the mint key times the secret's curve point, computed without any
// blinding as a second check on C.
struct BlindCase {
    std::string secret, B_, C_, C, kY;
};

struct QuoteCase {
    std::string digest, legacy_digest;
};

// Node runs once for the whole suite. SetUpTestSuite() draws the cases, writes them to a file and
// parses the answers, and each test then compares entry i of the answers with entry i of what
// Draw() kept. The script must therefore preserve order and count.
class CrossCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string src = LARKPOST_SOURCE_DIR;
        if (std::system("node --version > /dev/null 2>&1") != 0) {
            // Records the reason and returns; SetUp() turns it into a skip for each test.
            s_skip = "node is not installed; the cashu-ts cross-checks need it";
            return;
        }
        if (!std::filesystem::exists(src + "/node_modules/@cashu/cashu-ts/package.json")) {
            s_skip = "@cashu/cashu-ts is not installed under " + src + "/node_modules (run npm ci)";
            return;
        }
        // Besides returning the JSON, Draw() fills the static vectors the tests compare with.
        json cases = Draw();
        char dir_template[] = "/tmp/cashu-crosscheck-XXXXXX";
        const char* dir = mkdtemp(dir_template);
        ASSERT_NE(dir, nullptr);
        const std::string in = std::string{dir} + "/cases.json";
        const std::string out = std::string{dir} + "/answers.json";
        // The stream is a temporary and closes here, so Node finds a complete file.
        std::ofstream{in} << cases.dump();
        const std::string cmd =
            "node '" + src + "/tests/client/cashu/crosscheck.mjs' '" + in + "' '" + out + "'";
        const int rc = std::system(cmd.c_str());
        // A failure returns from here with s_answers still null and leaves the directory, with the
        // cases that caused it, in place.
        ASSERT_EQ(rc, 0) << "crosscheck.mjs failed: " << cmd;
        std::ifstream answers{out};
        s_answers = json::parse(answers);
        std::filesystem::remove_all(dir);
    }

    void SetUp() override
    {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
        // Null answers mean the suite's setup stopped at one of its own assertions, so the test
        // fails here and not on a confusing lookup later.
        ASSERT_FALSE(s_answers.is_null());
    }

    // Draws every case, computes our side and keeps it for the comparisons.
    static json Draw()
    {
        // Where our side is computed here, a case goes into the JSON array and its static vector
        // in the same pass, which keeps the indices aligned. For "derive" and "hash_to_curve" only
        // the inputs are kept, and the tests compute our results.
        json cases;
        static const char* kUnits[] = {"sat", "usd", "eur", "msat", "auth"};

        cases["keyset_ids"] = json::array();
        for (int i = 0; i < kCases; ++i) {
            KeysetCase c;
            const int n = 1 + static_cast<int>(RandomU64() % 8);
            for (int j = 0; j < n; ++j) {
                uint64_t amount = 0;
                // Powers of two up to 2^63, small numbers including 0, and arbitrary 64-bit
                // values. They are sent as object keys, that is as text, so their size is no
                // trouble for JavaScript.
                switch (RandomU64() % 3) {
                case 0: amount = uint64_t{1} << (RandomU64() % 64); break;
                case 1: amount = RandomU64() % 1000; break;
                default: amount = RandomU64(); break;
                }
                c.keys[std::to_string(amount)] = PubOf(RandomScalarBytes()).Hex();
            }
            c.unit = kUnits[RandomU64() % 5];
            // The fee is sent as a JSON number, so its largest range stops below 2^53.
            switch (RandomU64() % 3) {
            case 0: c.fee = 0; break;
            case 1: c.fee = RandomU64() % 2000; break;
            default: c.fee = static_cast<uint64_t>(RandomSafeInt()); break;
            }
            json jc = {{"keys", c.keys}, {"unit", c.unit}, {"input_fee_ppk", c.fee}};
            switch (RandomU64() % 4) {
            case 0: break;  // absent
            case 1: c.expiry = 0; break;
            case 2: c.expiry = RandomSafeInt(); break;
            default: c.expiry = -RandomSafeInt(); break;
            }
            // Tests whether an expiry is present, not its value, so an expiry of 0 is still sent.
            if (c.expiry) jc["final_expiry"] = *c.expiry;
            cases["keyset_ids"].push_back(jc);
            s_keysets.push_back(std::move(c));
        }

        cases["derive"] = json::array();
        for (int i = 0; i < kCases; ++i) {
            const auto seed = RandomBytes(64);
            const std::string id = "01" + Hex(RandomBytes(32));
            // The first 20 cases use the counters 0 to 19; the rest are random values below 2^53.
            const uint64_t counter = i < 20 ? static_cast<uint64_t>(i) : static_cast<uint64_t>(RandomSafeInt());
            cases["derive"].push_back({{"seed", Hex(seed)}, {"keyset_id", id}, {"counter", counter}});
        }

        cases["hash_to_curve"] = json::array();
        for (int i = 0; i < kCases; ++i) {
            // Lengths run from 0 to 128 bytes, so the empty message can occur.
            cases["hash_to_curve"].push_back(Hex(RandomBytes(RandomU64() % 129)));
        }

        cases["blind"] = json::array();
        for (int i = 0; i < kCases; ++i) {
            BlindCase c;
            c.secret = Hex(RandomBytes(32));
            const auto r_bytes = RandomScalarBytes();
            const auto k = RandomScalarBytes();
            auto r = Scalar::FromBytes(r_bytes);
            auto B_ = Blind(c.secret, *r);
            EXPECT_TRUE(B_);
            // Leaves the case out of both lists, so the indices still agree; the EXPECT above has
            // already marked the failure.
            if (!B_) continue;
            // Plays the mint: it signs the blinded point with its key k. Unblinding takes r times
            // the mint's public key off again and should leave k times the secret's point.
            const Point C_ = MulPoint(k, *B_);
            auto C = Unblind(C_, *r, PubOf(k));
            EXPECT_TRUE(C);
            if (!C) continue;
            // Hashes the 64 hex characters of the secret as text, not the 32 bytes they stand for.
            auto Yp = HashToCurve({reinterpret_cast<const uint8_t*>(c.secret.data()), c.secret.size()});
            c.B_ = B_->Hex();
            c.C_ = C_.Hex();
            c.C = C->Hex();
            c.kY = MulPoint(k, *Yp).Hex();
            cases["blind"].push_back({{"secret", c.secret},
                                      {"r", Hex(r_bytes)},
                                      {"k", Hex(k)},
                                      {"keyset_id", "01" + Hex(RandomBytes(32))},
                                      {"ours_B_", c.B_},
                                      {"ours_C", c.C}});
            // The move empties c, so it has to follow the JSON entry that copies from it.
            s_blinds.push_back(std::move(c));
        }

        cases["quote_sigs"] = json::array();
        // Only requests the wallet signs: a well-formed id, one output or
        // more, none of 0 sats (the signers refuse the rest; crypto_test).
        static const char* kQuotes[] = {"q", "q1", "9d745270-1405-46de-b5c5-e2762b4f5e00", "quote-_~+/="};
        for (int i = 0; i < kCases; ++i) {
            const nostr::SecretKey key = nostr::SecretKey::Generate();
            const std::string pubkey =
                PubOf(std::vector<uint8_t>(key.bytes().begin(), key.bytes().end())).Hex();
            std::string quote = kQuotes[RandomU64() % 4];
            // Half the ids get a random suffix of 0 to 39 bytes, written as up to 78 hex digits.
            if (RandomU64() % 2) quote += Hex(RandomBytes(RandomU64() % 40));
            std::vector<BlindedMessage> outputs;
            json jo = json::array();
            const int n = 1 + static_cast<int>(RandomU64() % 5);
            for (int j = 0; j < n; ++j) {
                // Values on both sides of the one-byte and two-byte limits, and one with the top
                // bit set, where an encoding of the amount would go wrong first.
                static const uint64_t kAmounts[] = {1, 255, 256, 65535, 65536, uint64_t{1} << 63};
                // Setting the lowest bit keeps a random amount from being 0.
                const uint64_t amount = RandomU64() % 2 ? kAmounts[RandomU64() % 6] : (RandomU64() | 1);
                BlindedMessage o{amount, "01" + Hex(RandomBytes(32)), PubOf(RandomScalarBytes()).Hex()};
                // Sent as text, since these amounts go well beyond 2^53. The entry is built before
                // the move below empties o.
                jo.push_back({{"amount", std::to_string(o.Amount)}, {"id", o.ID}, {"B_", o.B}});
                outputs.push_back(std::move(o));
            }
            auto digest = MintQuoteMessage(quote, outputs);
            auto sig = SignMintQuote(key, quote, outputs);
            auto legacy_sig = SignMintQuoteLegacy(key, quote, outputs);
            EXPECT_TRUE(digest && sig && legacy_sig);
            if (!digest || !sig || !legacy_sig) continue;
            cases["quote_sigs"].push_back({{"quote", quote},
                                           {"outputs", jo},
                                           {"pubkey", pubkey},
                                           {"ours_sig", *sig},
                                           {"ours_legacy_sig", *legacy_sig}});
            // Keeps the digests only; the signatures went into the JSON for the script to verify.
            s_quotes.push_back({Hex(*digest), Hex(MintQuoteMessageLegacy(quote, outputs))});
        }
        // The copy kept here supplies inputs and failure traces after the returned one has been
        // written out.
        s_cases = cases;
        return cases;
    }

    // Shared by the suite's tests: written during SetUpTestSuite() and only read from then on.
    static inline std::string s_skip;
    static inline json s_cases;
    static inline json s_answers;
    static inline std::vector<KeysetCase> s_keysets;
    static inline std::vector<BlindCase> s_blinds;
    static inline std::vector<QuoteCase> s_quotes;
};

// Compares our id for each keyset with the script's, across the absent, zero, positive and
// negative expiries.
TEST_F(CrossCheck, KeysetIdentifiers)
{
    ASSERT_EQ(s_answers["keyset_ids"].size(), s_keysets.size());
    for (size_t i = 0; i < s_keysets.size(); ++i) {
        const auto& c = s_keysets[i];
        SCOPED_TRACE(s_cases["keyset_ids"][i].dump());
        EXPECT_EQ(KeysetIDv2(c.keys, c.unit, c.fee, c.expiry), s_answers["keyset_ids"][i].get<std::string>());
    }
}

TEST_F(CrossCheck, DeriveV2)
{
    const auto& cases = s_cases["derive"];
    ASSERT_EQ(s_answers["derive"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].dump());
        // Seed, id and counter are read back from the same JSON the script was given, so both
        // sides start from identical input.
        const auto seed = testing::Bytes(cases[i]["seed"]);
        auto d = DeriveV2(seed, cases[i]["keyset_id"].get<std::string>(), cases[i]["counter"].get<uint64_t>());
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->Secret, s_answers["derive"][i]["secret"].get<std::string>());
        // The blinding factor is compared as the hex of its bytes, so a lost leading zero would
        // show up.
        EXPECT_EQ(Hex(d->R.Bytes()), s_answers["derive"][i]["r"].get<std::string>());
    }
}

TEST_F(CrossCheck, HashToCurve)
{
    const auto& cases = s_cases["hash_to_curve"];
    ASSERT_EQ(s_answers["hash_to_curve"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].get<std::string>());
        auto p = HashToCurve(testing::Bytes(cases[i]));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Hex(), s_answers["hash_to_curve"][i].get<std::string>());
    }
}

TEST_F(CrossCheck, BlindSignUnblind)
{
    ASSERT_EQ(s_answers["blind"].size(), s_blinds.size());
    // Draw() skips a case whose blinding failed; this turns such a gap into a failure.
    ASSERT_EQ(s_blinds.size(), static_cast<size_t>(kCases));
    for (size_t i = 0; i < s_blinds.size(); ++i) {
        const auto& ours = s_blinds[i];
        const auto& theirs = s_answers["blind"][i];
        SCOPED_TRACE(s_cases["blind"][i].dump());
        // B_, C_ and C are compared one by one, so a mismatch points to blinding, signing or
        // unblinding.
        EXPECT_EQ(ours.B_, theirs["B_"].get<std::string>());
        EXPECT_EQ(ours.C_, theirs["C_"].get<std::string>());
        EXPECT_EQ(ours.C, theirs["C"].get<std::string>());
        EXPECT_EQ(ours.C, ours.kY);  // C = k*Y
        EXPECT_TRUE(theirs["ours_verifies"].get<bool>());
    }
}

TEST_F(CrossCheck, QuoteSignatures)
{
    ASSERT_EQ(s_answers["quote_sigs"].size(), s_quotes.size());
    ASSERT_EQ(s_quotes.size(), static_cast<size_t>(kCases));
    for (size_t i = 0; i < s_quotes.size(); ++i) {
        const auto& theirs = s_answers["quote_sigs"][i];
        SCOPED_TRACE(s_cases["quote_sigs"][i].dump());
        // Digests are compared as values, whereas our signatures are judged by whether the other
        // library verifies them. A wrong message layout thus shows up separately from a wrong
        // signature.
        EXPECT_EQ(s_quotes[i].digest, theirs["digest"].get<std::string>());
        EXPECT_EQ(s_quotes[i].legacy_digest, theirs["legacy_digest"].get<std::string>());
        EXPECT_TRUE(theirs["ours_verifies"].get<bool>());
        EXPECT_TRUE(theirs["ours_legacy_verifies"].get<bool>());
    }
}

}  // namespace
}  // namespace larkpost::cashu
