// Keysets, fees, amounts, deterministic outputs and unblinding, against a
// scripted mint on loopback whose keys this test holds.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/cashu/keyset.h"
#include "client/cashu/wallet/wallet.h"
#include "tests/client/cashu/testkit.h"
#include "tests/internal/http/loopback_server.h"

namespace larkpost::cashu::wallet {
namespace {

using http::testing::LoopbackServer;
using http::testing::Received;
using http::testing::Reply;

TEST(Amounts, SplitTable)
{
    const std::pair<uint64_t, std::vector<uint64_t>> cases[] = {
        {0, {}},
        {13, {1, 4, 8}},
        {64, {64}},
        {62, {2, 4, 8, 16, 32}},
        {UINT64_MAX, {}},  // filled below: every power of two
    };
    for (auto [amount, want] : cases) {
        if (amount == UINT64_MAX) {
            for (int b = 0; b < 64; ++b) want.push_back(uint64_t{1} << b);
        }
        EXPECT_EQ(Split(amount), want) << amount;
    }
}

TEST(Amounts, SelectProofsTable)
{
    auto proofs = [](std::vector<uint64_t> amounts) {
        std::vector<Proof> out;
        for (size_t i = 0; i < amounts.size(); ++i) out.push_back(Proof{amounts[i], "01", std::to_string(i), ""});
        return out;
    };
    auto amounts = [](const std::vector<Proof>& ps) {
        std::vector<uint64_t> out;
        for (const auto& p : ps) out.push_back(p.Amount);
        return out;
    };
    struct Case {
        std::vector<uint64_t> have;
        uint64_t target;
        std::vector<uint64_t> selected, rest;
        bool enough;
    };
    const Case cases[] = {
        {{4, 64, 32}, 62, {64}, {32, 4}, true},
        {{4, 64, 32}, 65, {64, 32}, {4}, true},
        {{4, 64, 32}, 100, {64, 32, 4}, {}, true},
        {{4, 64, 32}, 101, {64, 32, 4}, {}, false},
        {{4, 64, 32}, 0, {}, {64, 32, 4}, true},
        {{}, 1, {}, {}, false},
    };
    for (const auto& c : cases) {
        const auto sel = selectProofs(proofs(c.have), c.target);
        EXPECT_EQ(amounts(sel.Selected), c.selected) << c.target;
        EXPECT_EQ(amounts(sel.Rest), c.rest) << c.target;
        EXPECT_EQ(sel.Enough, c.enough) << c.target;
    }
    // Equal amounts keep the order they have in the file, in the selection
    // and in the rest alike.
    auto secrets = [](const std::vector<Proof>& ps) {
        std::string out;
        for (const auto& p : ps) out += p.Secret + " ";
        return out;
    };
    const auto sel = selectProofs(proofs({1, 4, 1, 4, 2, 4, 1}), 6);
    EXPECT_EQ(secrets(sel.Selected), "1 3 ");
    EXPECT_EQ(secrets(sel.Rest), "5 4 0 2 6 ");
}

// A keyset whose private keys the test holds: amounts 1 .. 2^(levels-1).
struct TestKeyset {
    KeysetKeys keys;
    std::map<uint64_t, std::vector<uint8_t>> secrets;

    static TestKeyset Make(uint64_t fee_ppk, int levels = 8)
    {
        TestKeyset ks;
        ks.keys.Unit = "sat";
        for (int b = 0; b < levels; ++b) {
            const uint64_t amount = uint64_t{1} << b;
            ks.secrets[amount] = testing::RandomScalarBytes();
            ks.keys.Keys[std::to_string(amount)] = testing::PubOf(ks.secrets[amount]).Hex();
        }
        ks.keys.ID = KeysetIDv2(ks.keys.Keys, "sat", fee_ppk, std::nullopt);
        return ks;
    }

    // What the mint answers for an output.
    BlindSignature Sign(const BlindedMessage& m, uint64_t amount) const
    {
        auto B = parsePub(m.B);
        EXPECT_TRUE(B);
        return BlindSignature{amount, keys.ID, testing::MulPoint(secrets.at(amount), *B).Hex()};
    }

    // The same with the mint's NUT-12 proof attached.
    BlindSignature SignProved(const BlindedMessage& m, uint64_t amount) const
    {
        BlindSignature sig = Sign(m, amount);
        auto B = parsePub(m.B);
        auto C = parsePub(sig.C);
        EXPECT_TRUE(B && C);
        auto [e, s] = testing::ProveDLEQ(secrets.at(amount), *B, *C);
        sig.DLEQ = Dleq{e, s};
        return sig;
    }
};

class Outputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("larkpost-outputs-" + std::string{::testing::UnitTest::GetInstance()->current_test_info()->name()} +
                 "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        auto w = Wallet::Create(ctx, (m_dir / "wallet.json").string(), key, mint.URL(""));
        ASSERT_TRUE(w) << w.error().message();
        wallet = std::move(*w);
        // The process's keyset cache of this URL, as a new process has it
        // (a port may come round again within one test binary).
        Keysets().ClearForTest();
    }
    void TearDown() override
    {
        Keysets().SetClockForTest(nullptr);
        Keysets().ClearForTest();
        std::filesystem::remove_all(m_dir);
    }

    KeysetCache& Keysets() { return KeysetsOf(wallet->MintClient(mint.URL(""))); }
    int ListingRequests()
    {
        std::lock_guard lk{mu};
        return listing_requests;
    }
    int KeysRequests()
    {
        std::lock_guard lk{mu};
        return keys_requests;
    }

    // The scripted mint: the listing in `listing`, the keys of `keysets`.
    Reply Answer(const Received& r)
    {
        std::lock_guard lk{mu};
        if (r.target == "/v1/keysets") {
            ++listing_requests;
            return Reply{200, {}, json::Dump(json::Value{{"keysets", listing}})};
        }
        if (other) return other(r);
        if (r.target.rfind("/v1/keys/", 0) == 0) {
            ++keys_requests;
            const std::string id = r.target.substr(9);
            for (const auto& ks : keysets) {
                if (ks.keys.ID == id) return Reply{200, {}, json::Dump(json::Value{{"keysets", {json::ToValue(ks.keys)}}})};
            }
        }
        return Reply{404, {}, R"({"detail": "no", "code": 1})"};
    }

    static json::Value Listed(const std::string& id, bool active, uint64_t fee, std::string unit = "sat")
    {
        return json::Value{{"id", id}, {"unit", unit}, {"active", active}, {"input_fee_ppk", fee}};
    }

    // The mint lists one keyset, active, of this fee, and serves its keys.
    TestKeyset ListOneActive(uint64_t fee_ppk)
    {
        TestKeyset ks = TestKeyset::Make(fee_ppk);
        std::lock_guard lk{mu};
        keysets = {ks};
        listing = {Listed(ks.keys.ID, true, fee_ppk)};
        return ks;
    }

    base::Ctx ctx = base::Context::Background();
    nostr::SecretKey key = nostr::SecretKey::Generate();
    std::mutex mu;
    json::Value listing = json::Value::array();
    std::vector<TestKeyset> keysets;
    int keys_requests = 0;
    int listing_requests = 0;
    // Answers the paths beyond the listing, when set (keys included).
    std::function<Reply(const Received&)> other;
    LoopbackServer mint{[this](const Received& r) { return Answer(r); }};
    std::unique_ptr<Wallet> wallet;
    std::filesystem::path m_dir;
};

TEST_F(Outputs, ActiveKeysetChoiceAndCache)
{
    const TestKeyset old_ks = TestKeyset::Make(0), active = TestKeyset::Make(100), usd = TestKeyset::Make(0);
    keysets = {old_ks, active, usd};
    const std::string url = mint.URL("");
    struct Case {
        const char* name;
        json::Value listing;
        std::string want_id;  // empty: the error
    };
    const Case cases[] = {
        {"inactive first, then active", {Listed(old_ks.keys.ID, false, 0), Listed(active.keys.ID, true, 100)}, active.keys.ID},
        {"other units are skipped", {Listed(usd.keys.ID, true, 0, "usd"), Listed(active.keys.ID, true, 100)}, active.keys.ID},
        {"only a version-00 id", {Listed("00deadbeefdeadbe", true, 0)}, ""},
        {"nothing active", {Listed(active.keys.ID, false, 100)}, ""},
    };
    // The listing is kept between operations; each case starts when the
    // kept one has expired, so that it is asked again, while the keys stay.
    auto now = std::chrono::steady_clock::now();
    KeysetsOf(wallet->MintClient(url)).SetClockForTest([&now] { return now; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listing = c.listing;
        now += kKeysetListingMaxAge;
        auto got = wallet->ActiveKeyset(ctx, url);
        if (c.want_id.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "mint " + url + " has no active version-01 sat keyset");
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Keys.ID, c.want_id);
        EXPECT_EQ(got->FeePPK, 100u);
        // Every listed keyset is priced, active or not, for inputs of any of them.
        for (const auto& ks : c.listing) {
            EXPECT_EQ(got->FeesPPK.at(ks["id"].get<std::string>()), ks["input_fee_ppk"].get<uint64_t>());
        }
    }
    // The keys were fetched once, then served from the cache.
    EXPECT_EQ(keys_requests, 1);

    // A listed fee that does not match the id: refused, and not cached.
    TestKeyset lying = TestKeyset::Make(0);
    keysets.push_back(lying);
    listing = {Listed(lying.keys.ID, true, 5)};
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(wallet->ActiveKeyset(ctx, url));
    EXPECT_EQ(keys_requests, 3);
}

// The listing and the keys are kept between operations, process-wide: asked
// again only once the listing is kKeysetListingMaxAge old, or when the
// proofs to be priced name a keyset it lacks.
TEST_F(Outputs, KeptListingServesUntilItExpiresOrLacksAKeyset)
{
    const TestKeyset old_ks = TestKeyset::Make(0), active = TestKeyset::Make(100), added = TestKeyset::Make(7);
    keysets = {old_ks, active, added};
    listing = {Listed(old_ks.keys.ID, false, 0), Listed(active.keys.ID, true, 100)};
    const std::string url = mint.URL("");
    auto now = std::chrono::steady_clock::now();
    Keysets().SetClockForTest([&now] { return now; });
    auto held = [](const TestKeyset& ks) { return std::vector<Proof>{Proof{4, ks.keys.ID, "s", "c"}}; };
    struct Step {
        const char* name;
        std::chrono::seconds later;  // since the step before
        std::vector<Proof> held;
        json::Value listing;  // null: as it was
        int listings;         // listing requests this step makes
        uint64_t fee_of_held;
    };
    const Step steps[] = {
        {"first use lists", std::chrono::seconds{0}, {}, nullptr, 1, 0},
        {"second use asks nothing", std::chrono::seconds{0}, {}, nullptr, 0, 0},
        {"a second before expiry", kKeysetListingMaxAge - std::chrono::seconds{1}, {}, nullptr, 0, 0},
        {"expired", std::chrono::seconds{1}, {}, nullptr, 1, 0},
        {"proofs of a listed inactive keyset", std::chrono::seconds{0}, held(old_ks), nullptr, 0, 0},
        // The mint added a keyset since; proofs of it (from another device
        // with the same key, say) would otherwise go unpriced.
        {"proofs of a keyset the kept listing lacks", std::chrono::seconds{0}, held(added),
         json::Value{Listed(old_ks.keys.ID, false, 0), Listed(active.keys.ID, true, 100), Listed(added.keys.ID, false, 7)},
         1, 7},
        {"and then kept with it", std::chrono::seconds{0}, held(added), nullptr, 0, 7},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        now += s.later;
        if (!s.listing.is_null()) {
            std::lock_guard lk{mu};
            listing = s.listing;
        }
        const int before = ListingRequests();
        auto got = wallet->ActiveKeyset(ctx, url, s.held);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Keys.ID, active.keys.ID);
        EXPECT_EQ(ListingRequests() - before, s.listings);
        for (const auto& p : s.held) EXPECT_EQ(got->FeesPPK.at(p.ID), s.fee_of_held);
    }
    // The keys were checked once and kept across every listing.
    EXPECT_EQ(KeysRequests(), 1);

    // Another wallet object, as the next tool call makes, finds them too.
    auto other = Wallet::At((m_dir / "other.json").string(), key);
    const int before = ListingRequests();
    ASSERT_TRUE(other->ActiveKeyset(ctx, url));
    EXPECT_EQ(ListingRequests(), before);
    EXPECT_EQ(KeysRequests(), 1);
}

// A kept listing that led to a refusal is dropped, and only that one; kept
// keys are checked again with each listing's fee, never trusted by id alone.
TEST_F(Outputs, ForgottenListingsAndKeptKeysAreCheckedAgain)
{
    const TestKeyset active = ListOneActive(100);
    const std::string url = mint.URL("");
    auto first = wallet->ActiveKeyset(ctx, url);
    ASSERT_TRUE(first) << first.error().message();
    Keysets().Forget(first->Listing);
    auto second = wallet->ActiveKeyset(ctx, url);
    ASSERT_TRUE(second);
    EXPECT_EQ(ListingRequests(), 2);
    // A refusal reported late, about the listing before: the newer one stays.
    Keysets().Forget(first->Listing);
    ASSERT_TRUE(wallet->ActiveKeyset(ctx, url));
    EXPECT_EQ(ListingRequests(), 2);

    // The mint now lists the kept keyset with another fee than its id
    // commits to: refused as a fresh fetch would be, without asking for the
    // keys again, and the listing is not kept.
    {
        std::lock_guard lk{mu};
        listing = {Listed(active.keys.ID, true, 5)};
    }
    Keysets().Forget(second->Listing);
    for (int i = 0; i < 2; ++i) {
        auto got = wallet->ActiveKeyset(ctx, url);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), base::ErrorKind::Crypto) << got.error().message();
    }
    EXPECT_EQ(ListingRequests(), 4);
    EXPECT_EQ(KeysRequests(), 1);
}

// Tool calls run on threads of their own, each with its own wallet object:
// they share one cache, and a refresh that several need at once is one
// request. ThreadSanitizer checks the sharing (ctest -L concurrent).
TEST_F(Outputs, ConcurrentOperationsShareOneCache)
{
    const TestKeyset active = ListOneActive(100);
    const std::string url = mint.URL("");
    constexpr int kThreads = 4, kCalls = 25;
    std::atomic<int> forgets{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto w = Wallet::At((m_dir / ("w" + std::to_string(t) + ".json")).string(), key);
            for (int i = 0; i < kCalls; ++i) {
                auto got = w->ActiveKeyset(ctx, url);
                if (!got || got->Keys.ID != active.keys.ID || got->FeesPPK.at(active.keys.ID) != 100) {
                    ++failures;
                    continue;
                }
                // One thread keeps meeting refusals that drop its listing.
                if (t == 0 && i % 5 == 0) {
                    KeysetsOf(w->MintClient(url)).Forget(got->Listing);
                    ++forgets;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(ListingRequests(), 1);
    EXPECT_LE(ListingRequests(), forgets.load() + 1);
    EXPECT_EQ(KeysRequests(), 1);
}

TEST_F(Outputs, InputFeeTable)
{
    const std::map<std::string, uint64_t> fees_ppk = {{"01aa", 100}, {"01bb", 1000}};
    auto proofs = [](size_t n, const std::string& id) { return std::vector<Proof>(n, Proof{1, id, "", ""}); };
    struct Case {
        std::vector<Proof> proofs;
        uint64_t fee;
    };
    std::vector<Case> cases = {
        {{}, 0},
        {proofs(3, "01aa"), 1},
        {proofs(10, "01aa"), 1},
        {proofs(11, "01aa"), 2},
        {proofs(5, "01zz"), 0},
        {proofs(2, "01bb"), 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Wallet::FeeFor(fees_ppk, c.proofs), c.fee) << c.proofs.size();
    }
}

TEST_F(Outputs, CountersAreSavedBeforeUseAndNeverReused)
{
    const TestKeyset ks = TestKeyset::Make(0);
    const std::string path = (m_dir / "wallet.json").string();
    struct Case {
        std::optional<uint64_t> stored;
        uint64_t first;
    };
    for (const Case c : {Case{std::nullopt, 0}, Case{5, 5}}) {
        wallet->StateForTest().Counters.clear();
        if (c.stored) wallet->StateForTest().Counters[ks.keys.ID] = *c.stored;
        auto outs = wallet->Outputs(ks.keys, {1, 4, 8});
        ASSERT_TRUE(outs) << outs.error().message();
        ASSERT_EQ(outs->size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // Exactly the NUT-13 output of counter first + i.
            auto d = DeriveV2(SeedFromNostrKey(key.bytes()).Bytes(), ks.keys.ID, c.first + i);
            ASSERT_TRUE(d);
            EXPECT_EQ((*outs)[i].Secret, d->Secret);
            EXPECT_EQ((*outs)[i].Message.B, Blind(d->Secret, d->R)->Hex());
            EXPECT_EQ((*outs)[i].Message.ID, ks.keys.ID);
        }
        // Already on disk when the outputs are handed out.
        auto reopened = Wallet::Open(path, key);
        ASSERT_TRUE(reopened);
        EXPECT_EQ((*reopened)->StateForTest().Counters[ks.keys.ID], c.first + 3);
    }

    // A derivation that fails (not a version-01 id) leaves the counter and
    // the file as they were.
    KeysetKeys bad = ks.keys;
    bad.ID = "00aabbccddeeff00";
    wallet->StateForTest().Counters[bad.ID] = 9;
    ASSERT_TRUE(wallet->Save());
    EXPECT_FALSE(wallet->Outputs(bad, {1, 2}));
    EXPECT_EQ((*Wallet::Open(path, key))->StateForTest().Counters[bad.ID], 9u);

    // Property: over many calls with the file reopened between them, no
    // (keyset, counter) pair, and so no B_, is ever handed out twice.
    std::set<std::string> seen;
    std::mt19937 rng{7};
    for (int round = 0; round < 40; ++round) {
        auto w = Wallet::Open(path, key);
        ASSERT_TRUE(w);
        std::vector<uint64_t> amounts(rng() % 5, 0);
        for (auto& a : amounts) a = uint64_t{1} << (rng() % 8);
        auto outs = (*w)->Outputs(ks.keys, amounts);
        ASSERT_TRUE(outs);
        for (const auto& o : *outs) EXPECT_TRUE(seen.insert(o.Message.B).second) << "output reused in round " << round;
    }
}

TEST_F(Outputs, UnblindTurnsSignaturesIntoValidProofs)
{
    const TestKeyset ks = TestKeyset::Make(0);
    auto outs = wallet->Outputs(ks.keys, {1, 2, 4, 8});
    ASSERT_TRUE(outs);
    std::vector<BlindSignature> sigs;
    for (const auto& o : *outs) sigs.push_back(ks.Sign(o.Message, o.Message.Amount));

    struct Case {
        const char* name;
        size_t sigs;
        size_t proofs;
    };
    for (const Case c : {Case{"as many", 4, 4}, Case{"fewer", 3, 3}, Case{"more", 5, 4}}) {
        SCOPED_TRACE(c.name);
        std::vector<BlindSignature> some(sigs.begin(), sigs.begin() + std::min<size_t>(c.sigs, 4));
        if (c.sigs == 5) some.push_back(sigs[0]);
        auto proofs = wallet->UnblindOutputs(ks.keys, *outs, some);
        ASSERT_TRUE(proofs) << proofs.error().message();
        ASSERT_EQ(proofs->size(), c.proofs);
        for (size_t i = 0; i < proofs->size(); ++i) {
            // C = k*Y: the proof is what the mint will accept.
            const Point Y = *HashToCurve(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>((*outs)[i].Secret.data()), (*outs)[i].Secret.size()));
            EXPECT_EQ((*proofs)[i].C, testing::MulPoint(ks.secrets.at((*proofs)[i].Amount), Y).Hex());
            EXPECT_EQ((*proofs)[i].Secret, (*outs)[i].Secret);
        }
    }
}

constexpr const char* kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// What a hostile mint or proxy could change in an answer of signatures. The
// keyset has keys up to 2^20, so an inflated amount still finds a key and
// only the comparison with the output asked for stops it.
TEST_F(Outputs, UnblindRefusesSignaturesForWhatWasNotAsked)
{
    const TestKeyset ks = TestKeyset::Make(0, /*levels=*/21);
    auto outs = wallet->Outputs(ks.keys, {1, 2, 4, 8});
    ASSERT_TRUE(outs);
    std::vector<BlindSignature> proved;
    for (const auto& o : *outs) proved.push_back(ks.SignProved(o.Message, o.Message.Amount));
    auto honest = wallet->UnblindOutputs(ks.keys, *outs, proved);
    ASSERT_TRUE(honest) << honest.error().message();
    EXPECT_EQ(Sum(*honest), 15u);

    struct Case {
        const char* name;
        std::function<void(std::vector<BlindSignature>&)> forge;
        const char* error;
    };
    const Case cases[] = {
        {"amount x1024", [](auto& v) { v[0].Amount *= 1024; }, "mint signed 1024 sats for output 0 of 1"},
        {"every amount x2^20", [](auto& v) { for (auto& s : v) s.Amount <<= 20; },
         "mint signed 1048576 sats for output 0 of 1"},
        {"signature re-made for the inflated amount",
         [&](auto& v) { v[3] = ks.SignProved((*outs)[3].Message, 8u << 10); },
         "mint signed 8192 sats for output 3 of 8"},
        {"another keyset", [](auto& v) { v[2].ID = "01" + std::string(64, 'a'); },
         "mint signed output 2 with keyset 01aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, asked "},
        {"generator for C_", [](auto& v) { v[1].C = kGenerator; },
         "cashu: the mint's DLEQ proof for output 1 does not hold"},
        {"DLEQ of another output", [](auto& v) { v[1].DLEQ = v[2].DLEQ; },
         "cashu: the mint's DLEQ proof for output 1 does not hold"},
        {"DLEQ not hex", [](auto& v) { v[0].DLEQ->S = "zz"; },
         "cashu: the mint's DLEQ proof for output 0 does not hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BlindSignature> forged = proved;
        c.forge(forged);
        auto got = wallet->UnblindOutputs(ks.keys, *outs, forged);
        ASSERT_FALSE(got) << "booked " << Sum(*got) << " sats";
        EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }

    // Without a DLEQ proof the generator cannot be told from a signature
    // here; a later restore replaces such a proof (see Pay tests).
    std::vector<BlindSignature> bare = proved;
    for (auto& sig : bare) sig.DLEQ.reset();
    EXPECT_TRUE(wallet->UnblindOutputs(ks.keys, *outs, bare));
}

// NUT-08 change for two blank outputs, with 3 sats left over of the fee
// reserve.
TEST_F(Outputs, ChangeMustFitItsBlankOutputs)
{
    const TestKeyset ks = TestKeyset::Make(0, /*levels=*/41);
    auto blank = wallet->Outputs(ks.keys, {0, 0});
    ASSERT_TRUE(blank);
    auto sign = [&](size_t i, uint64_t amount) { return ks.SignProved((*blank)[i].Message, amount); };
    struct Case {
        const char* name;
        std::vector<BlindSignature> change;
        uint64_t sats;  // booked, or 0 with an error
        const char* error;
    };
    const Case cases[] = {
        {"none", {}, 0, nullptr},
        {"1 + 2", {sign(0, 1), sign(1, 2)}, 3, nullptr},
        {"one of two", {sign(0, 2)}, 2, nullptr},
        {"2^40", {sign(0, uint64_t{1} << 40)}, 0, "mint returned more change than the 3 sats"},
        {"2 + 2", {sign(0, 2), sign(1, 2)}, 0, "mint returned more change than the 3 sats"},
        {"1024 invented", {sign(0, 1), sign(1, 2), sign(0, 1024)}, 0, "mint returned 3 change signatures for 2"},
        {"not a power of two", {[&] { auto s = sign(0, 1); s.Amount = 3; return s; }()}, 0, "mint signed 3 sats"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = CheckChange(ks.keys, *blank, c.change, /*cap=*/3);
        if (c.error == nullptr) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(Sum(*got), c.sats);
        } else {
            ASSERT_FALSE(got) << "booked " << Sum(*got) << " sats";
            EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
        }
    }
}

}  // namespace
}  // namespace larkpost::cashu::wallet
