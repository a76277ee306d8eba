// The wallet file: its exact text, opening and creating, balances, pending
// keys and the mint client cache.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/cashu/wallet/wallet.h"
#include "internal/fs/fs.h"
#include "tests/client/cashu/wallet/file_fixture.h"

namespace larkpost::cashu::wallet {
namespace {

namespace stdfs = std::filesystem;

// A directory of its own for each test, removed afterwards.
class WalletFile : public testing::WalletInDir {
protected:
    static std::string Read(const std::string& path) { return testing::ReadText(path); }
    static void Write(const std::string& path, const std::string& text) { testing::WriteText(path, text); }
};

// The text of a new wallet, byte for byte: one space per level, the totals
// with the file's own length, null spends, no final newline.
constexpr std::string_view kNewWallet = R"({
 "version": 1,
 "mint": "https://mint.example/a?b=<c>&d",
 "totals": {
  "bytes": 281,
  "balance_sats": 0,
  "pending_sats": 0
 },
 "counters": {},
 "proofs": {},
 "claimed": {},
 "spends": null,
 "limits": {
  "per_payment_sats": 100,
  "per_day_sats": 1000
 }
})";

TEST_F(WalletFile, CreateWritesTheGoldenTextWithPrivateModes)
{
    const std::string path = (m_dir / "sub" / "dir" / "wallet.json").string();
    auto w = Wallet::Create(ctx, path, key, "https://mint.example/a?b=<c>&d");
    ASSERT_TRUE(w) << w.error().message();
    // <, > and & are escaped as \u003c, \u003e and \u0026.
    std::string golden{kNewWallet};
    golden.replace(golden.find("<c>&d"), 5, "\\u003cc\\u003e\\u0026d");
    EXPECT_EQ(Read(path), golden);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((m_dir / "sub" / "dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the file and its lock file: no temporary left behind.
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(m_dir / "sub" / "dir")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"wallet.json", "wallet.json.lock"}));
}

TEST_F(WalletFile, FullStateRoundTripsExactly)
{
    auto w = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_TRUE(w);
    State& s = (*w)->StateForTest();
    s.Counters = {{"01b", 18446744073709551615ull}, {"01a", 7}};
    s.Proofs["http://m"] = {Proof{8, "01a", "ab", "02cd"}};
    s.Proofs["http://m#pending:q1"] = {Proof{2, "01a", "ef", "0301"}};
    s.Claimed = {{"http://m|z", 1700000000}, {"http://m|a", -1}};
    s.Spends = std::vector<Spend>{{1700000000, 61}};
    s.Limits = {0, 500};
    ASSERT_TRUE((*w)->Save());
    const std::string text = Read(Path());
    // Sorted map keys, exact 64-bit integers, one-space indentation.
    EXPECT_NE(text.find("\"counters\": {\n  \"01a\": 7,\n  \"01b\": 18446744073709551615\n }"), std::string::npos)
        << text;
    EXPECT_LT(text.find("http://m|a"), text.find("http://m|z"));
    EXPECT_NE(text.back(), '\n');
    // No in-flight requests: the member is left out.
    EXPECT_EQ(text.find("inflight"), std::string::npos);

    auto again = Wallet::Open(Path(), key);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(EncodeState((*again)->StateForTest()), text);
    EXPECT_EQ((*again)->Limits().PerPayment, 0u) << "a single zero limit is kept";
    EXPECT_EQ((*again)->Limits().PerDay, 500u);
}

TEST_F(WalletFile, OpenCases)
{
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file
        std::string error;                // empty: opens
        uint64_t per_payment = 0, per_day = 0;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::string{kNotSetUp}},
        {"empty object", "{}", "", 100, 1000},
        {"zero limits", R"({"limits": {"per_payment_sats": 0, "per_day_sats": 0}})", "", 100, 1000},
        {"one zero limit", R"({"limits": {"per_payment_sats": 0, "per_day_sats": 500}})", "", 0, 500},
        {"nulls and unknown members", R"({"proofs": null, "spends": null, "x": [1], "MINT": "u"})", "", 100, 1000},
        {"not json", "{\"version\": 1,", "wallet file: "},
        {"wrong type", R"({"counters": {"01a": "seven"}})", "wallet file: "},
        {"negative counter", R"({"counters": {"01a": -1}})", "wallet file: "},
        {"an array", "[]", "wallet file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(Path());
        if (c.text) Write(Path(), *c.text);
        auto w = Wallet::Open(Path(), key);
        if (!c.error.empty()) {
            ASSERT_FALSE(w);
            if (c.error == kNotSetUp) {
                EXPECT_EQ(w.error().message(), c.error);
            } else {
                EXPECT_EQ(w.error().message().rfind(c.error, 0), 0u) << w.error().message();
                EXPECT_TRUE(w.error().cause() != nullptr) << "the decoder's error stays inspectable";
                EXPECT_EQ(Read(Path()), *c.text) << "a damaged file is never rewritten";
            }
            continue;
        }
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ((*w)->Limits().PerPayment, c.per_payment);
        EXPECT_EQ((*w)->Limits().PerDay, c.per_day);
        EXPECT_FALSE((*w)->StateForTest().Spends.has_value());
    }
    // The not-set-up text, em dash and all.
    EXPECT_EQ(kNotSetUp, "wallet not set up (run wallet setup); it is optional \u2014 any Lightning wallet can pay "
                         "larkpost invoices");
}

TEST_F(WalletFile, CreateNeverReplacesWhatIsThere)
{
    const std::string existing = R"({"version": 1, "mint": "http://first", "proofs": {"http://first": [{"amount": 4, "id": "01", "secret": "s", "C": "c"}]}})";
    Write(Path(), existing);
    auto w = Wallet::Create(ctx, Path(), key, "http://second");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ((*w)->MintURL(), "http://first");
    EXPECT_EQ((*w)->Balance(), 4u);
    EXPECT_EQ(Read(Path()), existing);

    const std::string damaged = "{\"proofs\": ";
    Write(Path(), damaged);
    auto bad = Wallet::Create(ctx, Path(), key, "http://second");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("wallet file: ", 0), 0u);
    EXPECT_EQ(Read(Path()), damaged);

    // A dangling symlink may point at a file that holds proofs elsewhere.
    stdfs::remove(Path());
    stdfs::create_symlink(m_dir / "elsewhere.json", Path());
    auto linked = Wallet::Create(ctx, Path(), key, "http://second");
    EXPECT_FALSE(linked);
    EXPECT_FALSE(stdfs::exists(m_dir / "elsewhere.json"));
}

// A damaged file is reported by position only: the errors reach tool results
// and the owner's terminal, and the file is full of proof secrets. Each text
// here puts a secret (or a C value) right where the damage is.
TEST_F(WalletFile, DamagedFileErrorsGivePositionsNeverContent)
{
    const std::string secret(64, 'a');
    const std::string c = "02" + std::string(64, 'b');
    const std::string proof = R"({"amount": 64, "id": "009a1f293253e41e", "secret": ")" + secret + R"(", "C": ")" + c +
                              R"("})";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // the whole message
    };
    const Case cases[] = {
        // The decoder would quote the token it stopped in: the whole secret.
        {"secret cut off", "{\n \"proofs\": {\n  \"http://m\": [{\"secret\": \"" + secret,
         "wallet file: not valid JSON at line 3, column 91 (byte 105)"},
        {"stray byte after a C", "{\"proofs\": {\"http://m\": [" + proof + "x]}}",
         "wallet file: not valid JSON at line 1, column 219 (byte 218)"},
        // A type error names its path, map keys included.
        {"secret as a claim key", R"({"claimed": {"q": 1, ")" + secret + R"(": "x"}})",
         "wallet file: member \"claimed\", entry 2: wrong type or value out of range"},
        {"a proof list that is not a list", "{\"proofs\": {\"http://m\": [" + proof + "], \"" + secret + "\": 7}}",
         "wallet file: member \"proofs\", entry 2: wrong type or value out of range"},
        {"spends of the wrong type", R"({"spends": [{"at": 1, "sats": 2}, {"at": ")" + secret + R"("}]})",
         "wallet file: member \"spends\", element 2: wrong type or value out of range"},
        {"limits of the wrong type", R"({"limits": {"per_day_sats": ")" + c + R"("}})",
         "wallet file: member \"limits\": wrong type or value out of range"},
        // Amounts no real proof or payment has: two of 2^63 would sum to 0.
        {"proofs of 2^63", "{\"proofs\": {\"http://m\": [" + proof + ", {\"amount\": 9223372036854775808, \"secret\": \"" + secret + "\"}, {\"amount\": 9223372036854775808}]}}",
         "wallet file: member \"proofs\", entry 1, proof 2: amount above 2^53 sats"},
        {"spends of 2^63", R"({"spends": [{"at": 1, "sats": 9223372036854775808}, {"at": 2, "sats": 9223372036854775808}]})",
         "wallet file: member \"spends\", element 1: amount above 2^53 sats"},
        {"an inflight input", R"({"inflight": [{"kind": "swap", "amounts": [1], "inputs": [{"amount": 1}, {"amount": 9007199254740993}]}]})",
         "wallet file: member \"inflight\", element 1, input 2: amount above 2^53 sats"},
        {"an inflight output", R"({"inflight": [{"kind": "mint", "amounts": [18446744073709551615]}]})",
         "wallet file: member \"inflight\", element 1, output 1: amount above 2^53 sats"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Write(Path(), tc.text);
        auto opened = Wallet::Open(Path(), key);
        auto created = Wallet::Create(ctx, Path(), key, "http://m");
        for (const auto* r : {&opened, &created}) {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().message(), tc.error);
            for (const base::Error* e = &r->error(); e != nullptr; e = e->cause()) {
                EXPECT_EQ(e->message().find("aaaaaaaa"), std::string::npos) << e->message();
                EXPECT_EQ(e->message().find("bbbbbbbb"), std::string::npos) << e->message();
            }
        }
        EXPECT_EQ(Read(Path()), tc.text) << "a damaged file is never rewritten";
    }
    // The largest real amount still opens.
    Write(Path(), R"({"proofs": {"http://m": [{"amount": 9007199254740992}]}, "spends": [{"at": 1, "sats": 9007199254740992}]})");
    auto w = Wallet::Open(Path(), key);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ((*w)->Balance(), kMaxSats);
}

// Sums of sats never wrap, whatever reaches memory: 2048 proofs of 2^53 are
// exactly 2^64, which wraps to 0.
TEST_F(WalletFile, SumsOfSatsSaturateInsteadOfWrapping)
{
    auto w = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_TRUE(w);
    const std::vector<Proof> many(2048, Proof{kMaxSats, "01", "s", "c"});
    EXPECT_EQ(Sum(many), UINT64_MAX);
    (*w)->StateForTest().Proofs["http://m"] = {Proof{uint64_t{1} << 63, "01", "a", "c"}};
    (*w)->StateForTest().Proofs["http://other"] = {Proof{uint64_t{1} << 63, "01", "b", "c"}};
    (*w)->StateForTest().Proofs["http://m#pending:q"] = many;
    (*w)->StateForTest().InFlight = {Inflight{.Kind = "swap", .Inputs = {Proof{1, "01", "d", "c"}}}};
    EXPECT_EQ((*w)->Balance(), UINT64_MAX);
    EXPECT_EQ((*w)->BalanceAt("http://m#pending:q"), UINT64_MAX);
    EXPECT_EQ((*w)->Pending(), UINT64_MAX);
    EXPECT_EQ(AddSats(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(AddSats(UINT64_MAX, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(AddSats(kMaxSats, kMaxSats), uint64_t{1} << 54);
    // NUT-02 fees round up and cannot wrap either.
    EXPECT_EQ(Wallet::FeeFor({{"01", 1}}, {Proof{1, "01", "a", "c"}}), 1u);
    EXPECT_EQ(Wallet::FeeFor({{"01", UINT64_MAX}}, many), UINT64_MAX / 1000 + 1);
}

// Links at the wallet's paths: a dangling one at the wallet file is not "not
// set up" (its target may hold the money), and one at the lock file is never
// followed (the lock would create, or lock, a file of someone else's choosing).
TEST_F(WalletFile, SymbolicLinksAtTheWalletPaths)
{
    const stdfs::path target = m_dir / "elsewhere.json";
    stdfs::create_symlink(target, Path());
    auto opened = Wallet::Open(Path(), key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "wallet file " + Path() +
                                            ": a symbolic link whose target is missing (restore the target, or "
                                            "remove the link to set up a new wallet)");
    auto created = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), opened.error().message());
    EXPECT_FALSE(stdfs::exists(target));
    stdfs::remove(Path());
    stdfs::remove(Path("wallet.json.lock"));

    // A dangling link at the lock: nothing is created at its target.
    const stdfs::path lock_target = m_dir / "planted";
    stdfs::create_symlink(lock_target, Path("wallet.json.lock"));
    auto locked = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "open " + Path("wallet.json.lock") + ": a symbolic link, not a lock file (remove it)");
    EXPECT_FALSE(stdfs::exists(lock_target));
    EXPECT_FALSE(stdfs::exists(Path()));
    // One to an existing file: that file is neither truncated nor locked.
    Write(lock_target.string(), "someone else's");
    auto again = Wallet::Create(ctx, Path(), key, "http://m");
    EXPECT_FALSE(again);
    EXPECT_EQ(Read(lock_target.string()), "someone else's");
    stdfs::remove(Path("wallet.json.lock"));
    EXPECT_TRUE(Wallet::Create(ctx, Path(), key, "http://m"));
}

// A save goes to a new file that replaces the old one only when complete:
// write, fsync, rename, then fsync of the directory; until the rename the
// wallet file keeps its old text. A save written in place would show the new
// (or a truncated) text at "write".
std::vector<std::string> g_steps;
std::string g_watched;
std::string g_fail_at;
std::vector<std::string> g_seen_at_step;

base::Status recordStep(std::string_view step)
{
    g_steps.emplace_back(step);
    std::ifstream in{g_watched, std::ios::binary};
    g_seen_at_step.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (step == g_fail_at) return base::Fail(base::ErrorKind::Io, "injected failure at " + std::string{step});
    return {};
}

TEST_F(WalletFile, SaveReplacesTheFileOnlyOnceTheNewTextIsSynced)
{
    auto w = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_TRUE(w);
    const std::string old_text = Read(Path());
    g_watched = Path();
    struct Reset {
        ~Reset() { fs::SetStepHookForTesting(nullptr); }
    } reset;
    fs::SetStepHookForTesting(recordStep);

    (*w)->StateForTest().Proofs["http://m"] = {Proof{8, "01", "a", "c"}};
    g_steps.clear();
    g_seen_at_step.clear();
    g_fail_at.clear();
    ASSERT_TRUE((*w)->Save());
    const std::string new_text = Read(Path());
    std::vector<std::string> order;
    for (const auto& s : g_steps) {
        if (s == "write" || s == "fsync" || s == "rename" || s == "dirsync") order.push_back(s);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"write", "fsync", "rename", "dirsync"}));
    for (size_t i = 0; i < g_steps.size(); ++i) {
        SCOPED_TRACE(g_steps[i]);
        EXPECT_EQ(g_seen_at_step[i], g_steps[i] == "dirsync" ? new_text : old_text);
    }

    // A save that fails before the rename leaves the previous file, which
    // still opens with what it held.
    for (const char* step : {"write", "fsync", "rename"}) {
        SCOPED_TRACE(step);
        g_fail_at = step;
        (*w)->StateForTest().Proofs["http://m"].push_back(Proof{16, "01", std::string{"b"} + step, "c"});
        EXPECT_FALSE((*w)->Save());
        EXPECT_EQ(Read(Path()), new_text);
        auto reopened = Wallet::Open(Path(), key);
        ASSERT_TRUE(reopened) << reopened.error().message();
        EXPECT_EQ((*reopened)->Balance(), 8u);
    }
    for (const auto& e : stdfs::directory_iterator(m_dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "wallet.json" || name == "wallet.json.lock") << "left behind: " << name;
    }
}

TEST_F(WalletFile, BalancesAndPendingKeys)
{
    auto w = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_TRUE(w);
    auto& proofs = (*w)->StateForTest().Proofs;
    proofs["http://m"] = {Proof{8, "01", "a", "c"}, Proof{2, "01", "b", "c"}};
    proofs["http://other"] = {Proof{16, "01", "c", "c"}};
    proofs["http://m#pending:q1"] = {Proof{4, "01", "d", "c"}};
    proofs["http://x#pending:q#pending:r"] = {Proof{1, "01", "e", "c"}};
    proofs["http://empty"] = {};
    EXPECT_EQ((*w)->Balance(), 26u);
    EXPECT_EQ((*w)->Pending(), 5u);
    EXPECT_EQ((*w)->BalanceAt("http://m"), 10u);
    EXPECT_EQ((*w)->BalanceAt("http://m#pending:q1"), 4u);
    EXPECT_EQ((*w)->BalanceAt("http://absent"), 0u);
    // The owner's history lists them as the file files them, key order.
    const std::vector<PendingPayment> pending = (*w)->PendingPayments();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].Mint, "http://m");
    EXPECT_EQ(pending[0].MeltQuote, "q1");
    EXPECT_EQ(pending[0].Sats, 4u);
    EXPECT_EQ(pending[1].Mint, "http://x");
    EXPECT_EQ(pending[1].MeltQuote, "q#pending:r");
    EXPECT_EQ(pending[1].Sats, 1u);

    struct Split {
        std::string key;
        std::optional<PendingKey> want;
    };
    const Split splits[] = {
        {"http://m", std::nullopt},
        {"http://m#pending:q1", PendingKey{"http://m", "q1"}},
        {"http://x#pending:q#pending:r", PendingKey{"http://x", "q#pending:r"}},
        {"#pending:", PendingKey{"", ""}},
        {"http://m#pending", std::nullopt},
    };
    for (const auto& s : splits) {
        SCOPED_TRACE(s.key);
        const auto got = SplitPending(s.key);
        ASSERT_EQ(got.has_value(), s.want.has_value());
        if (got) {
            EXPECT_EQ(got->Mint, s.want->Mint);
            EXPECT_EQ(got->Quote, s.want->Quote);
            EXPECT_EQ(MakePendingKey(got->Mint, got->Quote), s.key);
        }
    }
    EXPECT_EQ(ClaimKey("http://m//", "q"), "http://m|q");
}

// The owner's limit change loads the file afresh under the lock: what
// another instance saved meanwhile stays, and a limit not given is kept.
TEST_F(WalletFile, SetLimitsChangesOnlyWhatIsGivenOnAFreshLoad)
{
    auto stale = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_TRUE(stale);
    auto other = Wallet::Open(Path(), key);
    ASSERT_TRUE(other);
    (*other)->StateForTest().Proofs["http://m"] = {Proof{8, "01", "a", "c"}};
    (*other)->StateForTest().Spends = std::vector<Spend>{{1700000000, 3}};
    ASSERT_TRUE((*other)->Save());

    struct Case {
        std::optional<uint64_t> per_payment;
        std::optional<uint64_t> per_day;
        Limits want;
    };
    const Case cases[] = {
        {std::nullopt, 5000, {100, 5000}},
        {7, std::nullopt, {7, 5000}},
        {0, std::nullopt, {0, 5000}},
        {std::nullopt, std::nullopt, {0, 5000}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE((*stale)->SetLimits(ctx, c.per_payment, c.per_day));
        EXPECT_EQ((*stale)->Limits().PerPayment, c.want.PerPayment);
        EXPECT_EQ((*stale)->Limits().PerDay, c.want.PerDay);
        auto reopened = Wallet::Open(Path(), key);
        ASSERT_TRUE(reopened);
        EXPECT_EQ(EncodeState((*reopened)->StateForTest()), EncodeState((*stale)->StateForTest()));
        EXPECT_EQ((*reopened)->Balance(), 8u) << "the other instance's proofs stay";
        ASSERT_EQ((*reopened)->Spends().size(), 1u);
        EXPECT_EQ((*reopened)->Spends()[0].Sats, 3u);
    }
}

TEST_F(WalletFile, MintClientsAreCachedByTheExactURL)
{
    auto w = Wallet::Create(ctx, Path(), key, "http://m");
    ASSERT_TRUE(w);
    const Mint& a = (*w)->MintClient("http://mint.example");
    const Mint& b = (*w)->MintClient("http://mint.example/");
    const Mint& c = (*w)->MintClient("http://mint.example");
    EXPECT_NE(&a, &b);
    EXPECT_EQ(&a, &c);
    EXPECT_EQ(a.URL(), "http://mint.example");
    EXPECT_EQ(b.URL(), "http://mint.example");
}

// The proofs are read and written by a path of their own (state.cpp); the
// whole file through the generic JSON layer is the reference it must match,
// byte for byte on writing and value for value (or error for error) on
// reading.
// The generic layer's text of the state with the totals member EncodeState
// adds after the mint (checked on their own below).
std::string genericText(const State& s)
{
    const json::Value plain = json::ToValue(s);
    auto encoded = json::Parse(EncodeState(s));
    json::Value out = json::Value::object();
    for (auto it = plain.begin(); it != plain.end(); ++it) {
        out[it.key()] = it.value();
        if (it.key() == "mint" && encoded) out["totals"] = (*encoded)["totals"];
    }
    return json::Indented(out, 1);
}

State richState()
{
    State s;
    s.Version = 1;
    s.Mint = "http://m";
    s.Counters = {{"01a", 7}};
    s.Proofs["http://m"] = {Proof{8, "01a", std::string(64, 'a'), "02" + std::string(64, 'b')},
                            Proof{kMaxSats, "01a", "s2", "03"}, Proof{0, "", "", ""}};
    s.Proofs["http://m#pending:q1"] = {Proof{2, "01a", "ef", "0301"}};
    s.Proofs["http://other"] = {};
    s.Claimed = {{"http://m|z", 1700000000}};
    s.Spends = std::vector<Spend>{{1700000000, 61}};
    s.Limits = {5, 500};
    s.InFlight = {Inflight{.Kind = "swap", .Mint = "http://m", .Keyset = "01a", .Counter = 3, .Amounts = {1, 2}, .Inputs = {Proof{3, "01a", "in", "02"}}}};
    return s;
}

TEST(WalletText, ProofsPathWritesWhatTheGenericLayerWrites)
{
    struct Case {
        const char* name;
        std::function<void(State&)> change;
    };
    const Case cases[] = {
        {"rich", [](State&) {}},
        {"no proofs at all", [](State& s) { s.Proofs.clear(); }},
        {"only empty lists", [](State& s) { s.Proofs = {{"a", {}}, {"b", {}}}; }},
        {"nothing in flight, spends null", [](State& s) { s.InFlight.clear(); s.Spends.reset(); }},
        // Strings the generic layer escapes or replaces: the whole file goes
        // that way.
        {"escaped key", [](State& s) { s.Proofs["http://m/?a=<b>&c"] = {Proof{1, "01", "x", "02"}}; }},
        {"quote in a secret", [](State& s) { s.Proofs["http://m"][0].Secret = "a\"b\\c"; }},
        {"control byte in an id", [](State& s) { s.Proofs["http://m"][1].ID = std::string{"0\x01"}; }},
        {"UTF-8 and U+2028 in C", [](State& s) { s.Proofs["http://m"][0].C = "\xC3\xA9\xE2\x80\xA8"; }},
        {"invalid UTF-8 in a key", [](State& s) { s.Proofs["\xFF"] = {Proof{1, "01", "x", "02"}}; }},
        {"the mint named like the placeholder line", [](State& s) { s.Mint = "\n \"proofs\": {}"; }},
        {"stored proofs listed",
         [](State& s) {
             s.Stored = {StoredProofs{.Key = "http://m",
                                      .SHA256 = std::string(64, 'c'),
                                      .Count = 3,
                                      .Sats = 11,
                                      .Amounts = {{"01a", 1, 1}, {"01a", 8, 1}, {"01b", 2, 1}}}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State s = richState();
        c.change(s);
        const std::string want = genericText(s);
        EXPECT_EQ(EncodeState(s), want);
        auto back = DecodeState(want);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(genericText(*back), want);
    }
}

TEST(WalletText, ProofsPathReadsWhatTheGenericLayerReads)
{
    const std::string sec(64, 'a');
    const std::string p1 = R"({"amount": 1, "id": "01", "secret": ")" + sec + R"(", "C": "02"})";
    const std::string sha(64, 'e');
    const std::string entry = R"({"key": "k", "sha256": ")" + sha +
                              R"(", "proofs": 3, "sats": 3, "amounts": [{"keyset": "01", "amount": 1, "proofs": 3}]})";
    const std::string entry2 = R"({"key": "k", "sha256": ")" + std::string(64, 'f') +
                               R"(", "proofs": 2, "sats": 5, "amounts": [{"keyset": "01", "amount": 1, "proofs": 1}, {"keyset": "01", "amount": 4, "proofs": 1}]})";
    // The reference: the same text with the member's name spelled with an
    // escape, which the proofs path never takes and the parser reads as the
    // same name.
    const auto generic = [](std::string text) {
        const size_t at = text.find("\"proofs\"");
        if (at != std::string::npos) text.replace(at, 8, "\"\\u0070roofs\"");
        return DecodeState(text);
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"written by the generic layer", genericText(richState())},
        {"one line", R"({"version":1,"proofs":{"http://m":[)" + p1 + "," + p1 + R"(]},"mint":"http://m"})"},
        {"members in another order", R"({"proofs": {"k": [{"C": "02", "secret": "s", "amount": 4, "id": "01"}]}})"},
        {"a member more", R"({"proofs": {"k": [{"amount": 4, "id": "01", "secret": "s", "C": "02", "witness": "w"}]}})"},
        {"a member less", R"({"proofs": {"k": [{"amount": 4, "secret": "s"}]}})"},
        {"a member twice", R"({"proofs": {"k": [{"amount": 4, "amount": 5, "id": "", "secret": "", "C": ""}]}})"},
        {"names in other case", R"({"proofs": {"k": [{"AMOUNT": 4, "Id": "01", "secret": "s", "c": "02"}]}})"},
        {"a key twice", R"({"proofs": {"k": [)" + p1 + R"(], "k": []}})"},
        {"escapes in a secret", R"({"proofs": {"k": [{"amount": 1, "id": "01", "secret": "\u0061\n", "C": "02"}]}})"},
        {"UTF-8 in a key", "{\"proofs\": {\"\xC3\xA9\": [" + p1 + "]}}"},
        {"null list", R"({"proofs": {"k": null}})"},
        {"null proofs", R"({"proofs": null, "version": 2})"},
        {"whitespace everywhere", "{ \"proofs\" :\t{ \"k\" :\r\n[ {\"amount\" : 0 , \"id\":\"\",\"secret\":\"\",\"C\":\"\" } ] } }"},
        {"the largest amount", R"({"proofs": {"k": [{"amount": 9007199254740992, "id": "", "secret": "", "C": ""}]}})"},
        {"amount zero-led", R"({"proofs": {"k": [{"amount": 0, "id": "", "secret": "", "C": ""}]}, "version": 3})"},
        {"proofs last, other members nested", R"({"limits": {"per_day_sats": 9}, "claimed": {"a|b": 1}, "proofs": {"k": []}})"},
        // The list of stored proofs, read alike or refused alike.
        {"stored proofs", R"({"proofs": {"k": [)" + p1 + R"(]}, "stored": [)" + entry + "," + entry2 + "]}"},
        {"stored before proofs", R"({"stored": [)" + entry + R"(], "proofs": {}})"},
        {"stored, members in another order",
         R"({"proofs": {}, "stored": [{"sats": 3, "amounts": [{"proofs": 3, "amount": 1, "keyset": "01"}], "key": "k", "proofs": 3, "sha256": ")" + sha + R"("}]})"},
        {"stored, a member more", R"({"proofs": {}, "stored": [)" + entry.substr(0, entry.size() - 1) + R"(, "note": 1}]})"},
        {"stored, names in other case", R"({"proofs": {}, "Stored": [)" + entry + "]}"},
        {"stored null", R"({"proofs": {}, "stored": null})"},
        {"stored, a path for a name", R"({"proofs": {}, "stored": [{"key": "k", "sha256": "../../x", "proofs": 1, "sats": 1, "amounts": [{"keyset": "01", "amount": 1, "proofs": 1}]}]})"},
        {"stored, sats that do not add up", R"({"proofs": {}, "stored": [{"key": "k", "sha256": ")" + sha + R"(", "proofs": 1, "sats": 2, "amounts": [{"keyset": "01", "amount": 1, "proofs": 1}]}]})"},
        {"stored under a pending key", R"({"proofs": {}, "stored": [{"key": "k#pending:q", "sha256": ")" + sha + R"(", "proofs": 1, "sats": 1, "amounts": [{"keyset": "01", "amount": 1, "proofs": 1}]}]})"},
        // Claim marks, read alike or refused alike.
        {"claim marks", R"({"proofs": {}, "claimed": {"http://m|a": 1700000000, "http://m|b": 0, "http://n|a": 9007199254740992}})"},
        {"claim marks out of order", R"({"proofs": {}, "claimed": {"http://m|b": 2, "http://m|a": 1}})"},
        {"a claim mark twice", R"({"proofs": {}, "claimed": {"k|a": 2, "k|a": 1}})"},
        {"a claim mark before 1970", R"({"proofs": {}, "claimed": {"k|a": -5}})"},
        {"a claim mark above 2^53", R"({"proofs": {}, "claimed": {"k|a": 9007199254740993}})"},
        {"claim marks null", R"({"proofs": {}, "claimed": null})"},
        {"claim marks named in other case", R"({"proofs": {}, "Claimed": {"k|a": 1}})"},
        {"a claim mark that is text", R"({"proofs": {}, "claimed": {"k|a": "1"}})"},
        {"stored, a count that is text", R"({"proofs": {}, "stored": [{"key": "k", "sha256": ")" + sha + R"(", "proofs": "1", "sats": 1, "amounts": []}]})"},
        // Errors: as the generic path gives them.
        {"amount above 2^53", R"({"proofs": {"k": [{"amount": 9007199254740993, "id": "", "secret": "", "C": ""}]}})"},
        {"amount a fraction", R"({"proofs": {"k": [{"amount": 1.5, "id": "", "secret": "", "C": ""}]}})"},
        {"amount negative", R"({"proofs": {"k": [{"amount": -1, "id": "", "secret": "", "C": ""}]}})"},
        {"a secret that is a number", R"({"proofs": {"k": [{"amount": 1, "id": "", "secret": 5, "C": ""}]}})"},
        {"another member damaged", R"({"proofs": {"k": []}, "limits": {"per_day_sats": "x"}})"},
        {"an array, not an object", R"([{"proofs": {}}])"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto fast = DecodeState(text);
        auto want = generic(text);
        ASSERT_EQ(bool(fast), bool(want)) << (fast ? want.error().message() : fast.error().message());
        if (fast) {
            EXPECT_EQ(genericText(*fast), genericText(*want));
        } else {
            EXPECT_EQ(fast.error().message(), want.error().message());
        }
    }
    // Both spellings of the member: the generic path picks one, and so the
    // proofs path stands aside.
    const std::string twice = R"({"Proofs": {"a": [)" + p1 + R"(]}, "proofs": {"b": [)" + p1 + R"(]}})";
    auto got = DecodeState(twice);
    auto want = json::Parse(twice);
    ASSERT_TRUE(got && want);
    State ref;
    ASSERT_TRUE(json::FromValue(*want, ref));
    EXPECT_EQ(genericText(*got), genericText(ref));
    // Syntax errors keep their position in the text as it is, also after a
    // proofs member the proofs path read.
    auto bad = DecodeState("{\"proofs\": {\"k\": [" + p1 + "]},\n \"version\": x}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "not valid JSON at line 2, column 13 (byte 148)");
}

// The totals at the file's head: what they say, when they are believed, and
// the files of older versions, which have none.
TEST_F(WalletFile, TotalsAtTheHeadOfTheFile)
{
    State s = richState();
    const std::string text = EncodeState(s);
    auto totals = HeadTotals(text, text.size());
    ASSERT_TRUE(totals) << text.substr(0, 300);
    EXPECT_EQ(totals->Bytes, text.size());
    EXPECT_EQ(totals->Balance, SpendableSats(s));
    EXPECT_EQ(totals->Pending, PendingSats(s));
    EXPECT_EQ(totals->Balance, AddSats(8, kMaxSats));
    EXPECT_EQ(totals->Pending, 2u + 3u) << "pending proofs and the inputs of a swap in flight";

    // The length counts its own digits, also where their number changes.
    for (size_t n = 0; n < 40; ++n) {
        State grown;
        grown.Mint = std::string(940 + n, 'm');
        const std::string t = EncodeState(grown);
        ASSERT_TRUE(HeadTotals(t, t.size())) << t.size();
    }

    const size_t mint_end = text.find("\n \"totals\"");
    // What an older version wrote: the same file without the member.
    std::string old_format = text;
    old_format.erase(mint_end, text.find("\n },", mint_end) + 4 - mint_end);
    std::string moved = old_format;
    moved.insert(moved.find("\n \"claimed\""), text.substr(mint_end, text.find("\n },", mint_end) + 4 - mint_end));
    const struct {
        const char* name;
        std::string text;
        uint64_t size;
    } refused[] = {
        {"another length", text, text.size() + 1},
        {"written by an older version", old_format, old_format.size()},
        {"after other members", moved, moved.size()},
        {"cut off in the head", text.substr(0, mint_end + 30), text.size()},
        {"not an object", "[" + text + "]", text.size() + 2},
    };
    for (const auto& c : refused) EXPECT_FALSE(HeadTotals(c.text, c.size)) << c.name;

    // An older version's file opens as it did, and QuickTotals reads it
    // whole; so it does a file whose totals no longer hold.
    for (const auto& [name, t] : std::vector<std::pair<const char*, std::string>>{
             {"older version", old_format}, {"edited", text + " "}}) {
        SCOPED_TRACE(name);
        Write(Path(), t);
        auto w = Wallet::Open(Path(), key);
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(genericText((*w)->StateForTest()), genericText(s));
        auto quick = Wallet::QuickTotals(Path(), key);
        ASSERT_TRUE(quick) << quick.error().message();
        EXPECT_EQ(quick->Balance, SpendableSats(s));
    }
    // A total that does not match the proofs but does match the length is
    // what a quick read shows: the head alone is read.
    std::string lying = text;
    const std::string said = "\"balance_sats\": " + std::to_string(SpendableSats(s));
    const size_t at = lying.find(said);
    ASSERT_NE(at, std::string::npos);
    lying[at + said.size() - 1] = lying[at + said.size() - 1] == '1' ? '2' : '1';
    Write(Path(), lying);
    auto quick = Wallet::QuickTotals(Path(), key);
    ASSERT_TRUE(quick);
    EXPECT_NE(quick->Balance, SpendableSats(s));
    auto full = Wallet::Open(Path(), key);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)->Balance(), SpendableSats(s)) << "money operations never go by the totals";

    std::filesystem::remove(Path());
    auto missing = Wallet::QuickTotals(Path(), key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), kNotSetUp);
}

TEST(WalletPath, DefaultPathInTheConfigurationDirectory)
{
    EXPECT_EQ(DefaultPath("/home/agent/.config/larkpost"), "/home/agent/.config/larkpost/wallet.json");
    EXPECT_EQ(DefaultPath(".config/larkpost"), ".config/larkpost/wallet.json");
}

}  // namespace
}  // namespace larkpost::cashu::wallet
