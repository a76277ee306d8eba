// Fault injection against the wallet: each operation runs in a process of its
// own (wallet_driver) that is killed at a save point or while the sandbox mint
// holds one of its requests, or whose answer the mint drops after acting; many
// run at once on one file. After each scenario one Settle and one more attempt
// at every funding quote (what the next claim does) must leave every sat in
// the file: the mint's ledger and the wallet files must agree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/cashu/keyset.h"
#include "client/cashu/wallet/wallet.h"
#include "internal/json/json.h"
#include "internal/nostr/keys.h"
#include "tests/testkit/sandbox.h"

namespace larkpost::cashu::wallet {
namespace {

using namespace std::chrono_literals;
using json::Value;

// ---- Wallet::outputs without a mint ------------------------------------------------

// Outputs reserved by alternating Wallet instances on one file, each under
// the lock on freshly loaded state, some with an inflight record: no counter
// value may produce two outputs, and the file's counter and records must
// account for every output handed out.
TEST(WalletOutputs, CountersNeverRepeatAcrossInstancesAndReloads)
{
    char tmpl[] = "/tmp/wallet-outputs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/wallet.json";
    const auto key = nostr::SecretKey::Generate();
    const auto ctx = base::Context::Background();
    ASSERT_TRUE(Wallet::Create(ctx, path, key, "http://127.0.0.1:1"));

    // Two keysets: counters are per keyset, and outputs of one never move
    // the other's.
    const std::vector<KeysetKeys> keysets = {
        KeysetKeys{.ID = "01" + std::string(64, 'a'), .Unit = "sat", .Keys = {}},
        KeysetKeys{.ID = "01" + std::string(64, 'b'), .Unit = "sat", .Keys = {}},
    };
    std::vector<std::unique_ptr<Wallet>> instances;
    for (int i = 0; i < 3; ++i) {
        auto w = Wallet::Open(path, key);
        ASSERT_TRUE(w) << w.error().message();
        instances.push_back(std::move(*w));
    }

    std::mt19937 rng{std::random_device{}()};
    std::set<std::string> seen;
    std::map<std::string, uint64_t> handed_out;
    size_t records = 0;
    for (int round = 0; round < 150; ++round) {
        Wallet& w = *instances[rng() % instances.size()];
        const KeysetKeys& ks = keysets[rng() % keysets.size()];
        std::vector<uint64_t> amounts(rng() % 6);
        for (auto& a : amounts) a = uint64_t{1} << (rng() % 10);
        const bool with_record = rng() % 2 == 0;
        auto st = w.Update(ctx, [&](Wallet& locked) -> base::Status {
            const uint64_t first = locked.StateForTest().Counters[ks.ID];
            Inflight record{.Kind = "mint", .Mint = "http://127.0.0.1:1", .Quote = "q" + std::to_string(round)};
            auto outs = locked.Outputs(ks, amounts, with_record ? &record : nullptr);
            if (!outs) return tl::unexpected(std::move(outs.error()));
            EXPECT_EQ(outs->size(), amounts.size());
            for (const auto& o : *outs) {
                EXPECT_TRUE(seen.insert(o.Message.B).second) << "round " << round << ": B_ handed out twice";
                EXPECT_EQ(o.Message.ID, ks.ID);
            }
            if (with_record) {
                EXPECT_EQ(record.Counter, first);
                EXPECT_EQ(record.Amounts, amounts);
            }
            return {};
        });
        ASSERT_TRUE(st) << st.error().message();
        handed_out[ks.ID] += amounts.size();
        if (with_record) ++records;
        if (round % 17 == 0) {
            // A fresh instance, as the next process would open it.
            auto fresh = Wallet::Open(path, key);
            ASSERT_TRUE(fresh);
            instances[rng() % instances.size()] = std::move(*fresh);
        }
    }
    auto last = Wallet::Open(path, key);
    ASSERT_TRUE(last);
    for (const auto& ks : keysets) EXPECT_EQ((*last)->StateForTest().Counters[ks.ID], handed_out[ks.ID]) << ks.ID;
    EXPECT_EQ((*last)->StateForTest().InFlight.size(), records);
    std::filesystem::remove_all(dir);
}

// ---- The driver and the sandbox mint -------------------------------------------------

const std::string kDriver = LARKPOST_WALLET_DRIVER;

struct Exit {
    bool killed = false;  // ended by SIGKILL
    int code = -1;        // exit status otherwise
    Value out;            // its JSON line, null when there was none
    std::string text;
};

// Reads the child's output to its end and reaps it; a child that outlives the
// bound is killed and reported.
Exit Collect(testkit::Child child, std::chrono::seconds bound = 150s)
{
    Exit run;
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "wallet_driver did not finish in " << bound.count() << " s";
            ::kill(child.pid, SIGKILL);
            break;
        }
        pollfd p{child.out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n <= 0) break;
        run.text.append(buf, static_cast<size_t>(n));
    }
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (auto v = json::Parse(run.text.substr(0, run.text.find('\n')))) run.out = *v;
    return run;
}

// One wallet file and its key.
struct WalletFile {
    std::string path;
    std::string key;
};

// A quote paid at the mint for a wallet; the finishing step tries it again.
struct Funding {
    size_t wallet;
    std::string quote;
    uint64_t amount;
    bool locked;
};

uint64_t Num(const Value& v, const char* name) { return v.contains(name) ? v[name].get<uint64_t>() : 0; }

class WalletFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_unavailable = testkit::SandboxUnavailable();
        if (!s_unavailable.empty()) return;
        s_mint = new testkit::SandboxProcess();
        s_mint->Start("mint");
        if (s_mint->Url().empty()) {
            s_unavailable = "the sandbox mint did not start";
            return;
        }
        // Payments to the agent's address become quotes at this mint.
        s_zapdock = new testkit::SandboxProcess();
        s_zapdock->Start("zapdock", {"--mint", s_mint->Url()});
        if (s_zapdock->Url().empty()) s_unavailable = "the sandbox Lightning-address service did not start";
        s_sent.clear();
    }
    static void TearDownTestSuite()
    {
        delete s_zapdock;
        s_zapdock = nullptr;
        delete s_mint;
        s_mint = nullptr;
    }

    void SetUp() override
    {
        if (!s_unavailable.empty()) GTEST_SKIP() << s_unavailable;
        char tmpl[] = "/tmp/wallet-faults-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        Begin();
    }

    void TearDown() override
    {
        if (!m_dir.empty() && !HasFailure()) std::filesystem::remove_all(m_dir);
        if (!m_dir.empty() && HasFailure()) std::cerr << "wallet files kept in " << m_dir << "\n";
    }

    testkit::SandboxProcess& M() { return *s_mint; }

    // A new scenario: its own wallets and quotes, and the ledger it starts from.
    void Begin()
    {
        Clear();
        m_wallets.clear();
        m_funding.clear();
        m_before = Ledger();
    }

    // Rules left by a scenario never reach the next one.
    void Clear()
    {
        M().Call("DELETE", "/_admin/hold");
        M().Call("DELETE", "/_admin/drop-after");
    }

    Value Ledger() { return M().Call("GET", "/_admin/ledger"); }

    size_t NewWallet()
    {
        const std::string key = nostr::SecretKey::Generate().Hex();
        const std::string path = m_dir + "/w" + std::to_string(m_count++) + "/wallet.json";
        m_wallets.push_back({path, key});
        const size_t w = m_wallets.size() - 1;
        const Exit r = Drive(w, {"create"});
        EXPECT_EQ(r.code, 0) << r.text;
        return w;
    }

    std::vector<std::string> Argv(size_t w, const std::vector<std::string>& args, const std::string& crash = "")
    {
        std::vector<std::string> argv = {kDriver, "--wallet", m_wallets[w].path, "--key", m_wallets[w].key,
                                         "--mint", M().Url(), "--zapdock", s_zapdock->Url()};
        if (!crash.empty()) {
            argv.push_back("--crash-at");
            argv.push_back(crash);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    testkit::Child Start(size_t w, const std::vector<std::string>& args, const std::string& crash = "")
    {
        auto child = testkit::Spawn(Argv(w, args, crash));
        EXPECT_TRUE(child.has_value()) << "cannot start " << kDriver;
        return child.value_or(testkit::Child{});
    }

    Exit Drive(size_t w, const std::vector<std::string>& args, const std::string& crash = "")
    {
        return Collect(Start(w, args, crash));
    }

    // Runs the operation with a crash at the save point; the point must be
    // reached.
    void Crash(size_t w, const std::vector<std::string>& args, const std::string& point)
    {
        const Exit r = Drive(w, args, point);
        EXPECT_TRUE(r.killed) << "the save point " << point << " was never reached: " << r.text;
    }

    // A mint quote for the wallet, paid, not minted yet.
    std::string PaidQuote(size_t w, uint64_t amount, bool locked = false)
    {
        Value body{{"amount", amount}, {"unit", "sat"}};
        if (locked) {
            auto sk = nostr::SecretKey::FromHex(m_wallets[w].key);
            auto pub = PublicKeyHex(*sk);
            body["pubkey"] = "02" + *pub;
        }
        const Value q = M().Call("POST", "/v1/mint/quote/bolt11", body);
        const std::string id = q.value("quote", "");
        M().Call("POST", "/_admin/mint-quotes/" + id + "/pay", Value::object());
        m_funding.push_back({w, id, amount, locked});
        return id;
    }

    std::vector<std::string> MintArgs(const std::string& quote, uint64_t amount, bool locked)
    {
        std::vector<std::string> args = {"mint", quote, std::to_string(amount)};
        if (locked) args.push_back("--locked");
        return args;
    }

    void Fund(size_t w, uint64_t amount, bool locked = false, const std::string& hot = "")
    {
        const std::string q = PaidQuote(w, amount, locked);
        std::vector<std::string> args = MintArgs(q, amount, locked);
        if (!hot.empty()) args.insert(args.begin(), {"--hot-proofs", hot});
        const Exit r = Drive(w, args);
        ASSERT_EQ(r.code, 0) << r.text;
        ASSERT_EQ(Num(r.out, "minted"), amount) << r.text;
    }

    // The principal pays the wallet's Lightning address: a paid quote at the
    // mint that the next claim mints.
    void PayAddress(size_t w, uint64_t amount)
    {
        auto sk = nostr::SecretKey::FromHex(m_wallets[w].key);
        s_zapdock->Call("POST", "/_admin/pay", Value{{"pubkey", *PublicKeyHex(*sk)}, {"amount", amount}});
    }

    void FundByAddress(size_t w, uint64_t amount)
    {
        PayAddress(w, amount);
        const Exit r = Drive(w, {"claim"});
        ASSERT_EQ(r.code, 0) << r.text;
        ASSERT_EQ(Num(r.out, "claimed"), amount) << r.text;
    }

    // An invoice at the mint's fake Lightning node, with the melt outcome
    // scripted unless it is the default PAID.
    std::string Invoice(uint64_t amount, const std::string& outcome = "PAID")
    {
        const Value inv = M().Call("POST", "/_admin/invoice", Value{{"amount", amount}});
        const std::string bolt11 = inv.value("bolt11", "");
        if (outcome != "PAID") M().Call("POST", "/_admin/melt-outcome", Value{{"bolt11", bolt11}, {"outcome", outcome}});
        return bolt11;
    }

    Value Balance(size_t w)
    {
        const Exit r = Drive(w, {"balance"});
        EXPECT_EQ(r.code, 0) << r.text;
        return r.out;
    }

    // Holds the next request to the path; returns once it has arrived.
    int64_t WaitHeld(const std::string& method, const std::string& path)
    {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            const Value held = M().Call("GET", "/_admin/held");
            for (const auto& h : held.value("held", Value::array())) {
                if (h["method"] == method && h["path"].get<std::string>().starts_with(path)) return h["id"].get<int64_t>();
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << method << " " << path << " never arrived at the mint";
        return -1;
    }

    // Releases a held request and waits until the mint has finished with it.
    void Release(int64_t id, bool act)
    {
        M().Call("POST", "/_admin/hold/release", Value{{"act", act}, {"id", id}});
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            const Value log = M().Call("GET", "/_admin/requests");
            for (const auto& e : log.value("requests", Value::array())) {
                if (e.value("held", int64_t{-1}) == id && !e["status"].is_null() && e["status"] != "held") return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "held request " << id << " was never finished";
    }

    // Kills the operation while the mint holds its request to path, runs
    // Settle, and only then lets the mint carry the request out.
    void SettleBeforeTheMintActs(const std::string& path, size_t w, const std::vector<std::string>& args)
    {
        M().Call("POST", "/_admin/hold", Value{{"path", path}, {"method", "POST"}});
        testkit::Child child = Start(w, args);
        const int64_t id = WaitHeld("POST", path);
        ::kill(child.pid, SIGKILL);
        EXPECT_TRUE(Collect(child).killed);
        const Exit settled = Drive(w, {"settle"});
        EXPECT_EQ(settled.code, 0) << settled.text;
        if (id >= 0) Release(id, /*act=*/true);
    }

    // A wallet with 100 sats and the payment of an invoice of 60.
    std::pair<size_t, std::vector<std::string>> Paying()
    {
        const size_t w = NewWallet();
        Fund(w, 100);
        return {w, {"pay", Invoice(60)}};
    }

    // A wallet holding four proofs of 1 sat: one more sets off consolidation.
    // With hot set, kept at most that many a key in the file itself, the
    // rest in stored files (--hot-proofs), as every operation on it is.
    size_t FourOnes(const std::string& hot = "")
    {
        const size_t w = NewWallet();
        for (int i = 0; i < 4; ++i) Fund(w, 1, false, hot);
        return w;
    }

    // A wallet of four proofs of 1 sat and the mint of a fifth, whose
    // consolidation swap takes all five in; with hot, on a wallet kept at
    // that many proofs in the file itself.
    std::pair<size_t, std::vector<std::string>> MintingAFifthOne(const std::string& hot = "")
    {
        const size_t w = FourOnes(hot);
        std::vector<std::string> args = MintArgs(PaidQuote(w, 1), 1, false);
        if (!hot.empty()) args.insert(args.begin(), {"--hot-proofs", hot});
        return {w, args};
    }

    // Four proofs of 1 sat and one of 64: an invoice of 59 (fee reserve 2)
    // swaps the 64 into exact inputs of 61 and change of 3 = 2 + 1, a fifth
    // proof of 1 sat, so the four ride on that swap (7 = 4 + 2 + 1).
    std::pair<size_t, std::vector<std::string>> PayingWithAConsolidation()
    {
        const size_t w = FourOnes();
        Fund(w, 64);
        return {w, {"pay", Invoice(59)}};
    }

    // 60 sats as 32 + 16 + 8 + 4 and 7 as 4 + 2 + 1, at most two proofs in
    // the file itself (32 and 16): an invoice of 47 (fee reserve 2) reads
    // the stored 8 in, swaps 56 into exact inputs of 49 and change of 7
    // (4 + 2 + 1), which the melt's save stores again, removing the file
    // read.
    std::pair<size_t, std::vector<std::string>> PayingFromStoredProofs()
    {
        const size_t w = NewWallet();
        Fund(w, 60, false, "2");
        Fund(w, 7, false, "2");
        return {w, {"--hot-proofs", "2", "pay", Invoice(47)}};
    }

    // Each op (a set-up that answers the wallet and the arguments of the
    // operation) killed at the nth of each step of its saves, for n = 1, 2,
    // ... until it runs through: the file opens and the money adds up.
    using Op = std::pair<const char*, std::function<std::pair<size_t, std::vector<std::string>>()>>;
    void KillInsideEachSave(const std::vector<Op>& ops, const std::vector<std::string>& steps)
    {
        for (const auto& [op_name, setup] : ops) {
            for (const std::string& step : steps) {
                for (int n = 1;; ++n) {
                    SCOPED_TRACE(std::string{op_name} + " " + step + ":" + std::to_string(n));
                    Begin();
                    auto [w, pay] = setup();
                    std::vector<std::string> args = {"--crash-at-step", step + ":" + std::to_string(n)};
                    args.insert(args.end(), pay.begin(), pay.end());
                    const Exit r = Drive(w, args);
                    auto sk = nostr::SecretKey::FromHex(m_wallets[w].key);
                    auto opened = Wallet::Open(m_wallets[w].path, *sk);
                    EXPECT_TRUE(opened) << opened.error().message();
                    Finish();
                    if (!r.killed) {
                        // Past the last save of the operation: it went through.
                        EXPECT_EQ(r.code, 0) << r.text;
                        EXPECT_GT(n, 1) << "the operation never reached a " << step;
                        break;
                    }
                    ASSERT_LT(n, 30) << "more saves than an operation makes";
                }
            }
        }
    }

    // The end of every scenario: one Settle and one claim per wallet, one
    // more attempt at each quote paid to it directly, then the money must
    // add up.
    void Finish()
    {
        Clear();
        for (size_t w = 0; w < m_wallets.size(); ++w) {
            // Late enough that a melt request which never got an answer can
            // no longer reach the mint.
            const Exit r = Drive(w, {"--clock-offset", std::to_string(cashu::wallet::kUnansweredMeltGrace), "settle"});
            EXPECT_EQ(r.code, 0) << "settle: " << r.text;
            const Exit c = Drive(w, {"claim"});
            EXPECT_EQ(c.code, 0) << "claim: " << c.text;
        }
        for (const auto& f : m_funding) {
            const Exit r = Drive(f.wallet, MintArgs(f.quote, f.amount, f.locked));
            EXPECT_EQ(r.code, 0) << "mint " << f.quote << " again: " << r.text;
        }
        ExpectMoneyInvariant();
    }

    // Since the scenario began, the mint and the wallet files agree:
    //  (a) ecash issued and not spent == balances + pending proofs (under
    //      pending keys and held as swap inputs), and every paid quote is
    //      minted;
    //  (b) Lightning payments + routing fees + input fees + change the mint
    //      kept == the spends the wallets recorded.
    // Every output sent in a mint, swap or melt request is new.
    void ExpectMoneyInvariant()
    {
        const Value after = Ledger();
        Value totals = after;
        totals.erase("lists");
        auto delta = [&](const char* name) {
            return static_cast<int64_t>(Num(after, name)) - static_cast<int64_t>(Num(m_before, name));
        };
        std::set<std::string> spent;
        for (const auto& p : after["lists"].value("spent", Value::array())) spent.insert(p.value("Y", ""));
        int64_t held = 0, spends = 0;
        size_t inflight = 0;
        for (const auto& wf : m_wallets) {
            auto sk = nostr::SecretKey::FromHex(wf.key);
            auto w = Wallet::Open(wf.path, *sk);
            ASSERT_TRUE(w) << wf.path << ": " << w.error().message();
            held += static_cast<int64_t>((*w)->Balance() + (*w)->Pending());
            // Sums can agree while the proofs do not: a wallet holding a
            // spent proof misses the unknown ecash that replaced it.
            auto all = (*w)->AllProofs();
            ASSERT_TRUE(all) << wf.path << ": " << all.error().message();
            for (const auto& [key, proofs] : *all) {
                for (const auto& p : proofs) {
                    auto y = Y(p.Secret);
                    ASSERT_TRUE(y);
                    EXPECT_FALSE(spent.contains(*y)) << "the wallet holds a spent proof of " << p.Amount << " under " << key;
                }
            }
            if ((*w)->StateForTest().Spends) {
                for (const auto& s : *(*w)->StateForTest().Spends) spends += static_cast<int64_t>(s.Sats);
            }
            inflight += (*w)->StateForTest().InFlight.size();
        }
        EXPECT_EQ(delta("outstanding"), held) << "ecash at the mint vs. in the wallet files\n"
                                              << json::Dump(totals);
        EXPECT_EQ(delta("unissued"), 0) << "paid quotes never minted";
        EXPECT_EQ(delta("pending"), 0) << "melts still pending at the mint";
        EXPECT_EQ(delta("wallet_spends"), spends) << "paid out vs. recorded as spent\n"
                                                  << json::Dump(totals);
        EXPECT_EQ(inflight, 0u) << "records left after Settle with the mint answering";
        EXPECT_TRUE(after.value("balanced", false)) << json::Dump(totals);
        ExpectFreshOutputs();
    }

    // No B_ goes out in two different signing requests: a (keyset, counter)
    // pair never stands for two outputs. The same request sent again as it
    // was (the HTTP layer resends a request whose reused connection died
    // before any answer) is no new use. Checked over every request of the
    // test, killed and crashed runs included.
    void ExpectFreshOutputs()
    {
        const Value log = M().Call("GET", "/_admin/requests");
        M().Call("DELETE", "/_admin/requests");
        for (const auto& e : log.value("requests", Value::array())) {
            const std::string path = e.value("path", "");
            if (path != "/v1/mint/bolt11" && path != "/v1/swap" && path != "/v1/melt/bolt11") continue;
            const std::string text = e.value("body", "");
            auto body = json::Parse(text);
            if (!body || !body->contains("outputs")) continue;
            for (const auto& o : (*body)["outputs"]) {
                const auto [it, fresh] = s_sent.emplace(o.value("B_", ""), text);
                EXPECT_TRUE(fresh || it->second == text) << "output " << it->first << " sent in two requests:\n"
                                                         << it->second << "\n"
                                                         << text;
            }
        }
    }

    static inline testkit::SandboxProcess* s_mint = nullptr;
    static inline testkit::SandboxProcess* s_zapdock = nullptr;
    static inline std::string s_unavailable;
    static inline std::map<std::string, std::string> s_sent;  // B_ -> the request that sent it

    std::string m_dir;
    size_t m_count = 0;
    std::vector<WalletFile> m_wallets;
    std::vector<Funding> m_funding;
    Value m_before;
};

// A scenario of a table: sets up, injects its fault; Finish follows.
struct Scenario {
    std::string name;
    std::function<void()> run;
};

#define RUN_SCENARIOS(table)       \
    for (const auto& sc : table) { \
        SCOPED_TRACE(sc.name);     \
        Begin();                   \
        sc.run();                  \
        Finish();                  \
    }

// 100 sats arrive as 64 + 32 + 4. An invoice of 60 (fee reserve 2) takes the
// 64 through a swap into exact inputs of 62 and change of 2; one of 98 takes
// all three as they are.
TEST_F(WalletFaults, KilledAfterEachSavePoint)
{
    auto pay = [&](uint64_t invoice, const char* point, const std::string& outcome = "PAID") {
        return [=, this] {
            const size_t w = NewWallet();
            Fund(w, 100);
            Crash(w, {"pay", Invoice(invoice, outcome)}, point);
        };
    };
    auto mint = [&](const char* point, bool locked) {
        return [=, this] {
            const size_t w = NewWallet();
            Crash(w, MintArgs(PaidQuote(w, 100, locked), 100, locked), point);
        };
    };
    auto issued = [&](const char* point) {
        return [=, this] {
            const size_t w = NewWallet();
            const std::string q = PaidQuote(w, 100);
            SettleBeforeTheMintActs("/v1/mint/bolt11", w, MintArgs(q, 100, false));
            Crash(w, MintArgs(q, 100, false), point);
        };
    };
    // Payments to the address, claimed up to the crash.
    auto claim = [&](std::vector<uint64_t> payments, const char* point) {
        return [=, this] {
            const size_t w = NewWallet();
            for (const uint64_t amount : payments) PayAddress(w, amount);
            Crash(w, {"claim"}, point);
        };
    };
    // A melt answered PENDING, the process killed right after noting the
    // answer, then the melt decided at the mint.
    auto answered = [&](bool paid) {
        return [=, this] {
            const size_t w = NewWallet();
            Fund(w, 100);
            const std::string bolt11 = Invoice(60, "PENDING");
            Crash(w, {"pay", bolt11}, "melt-answered");
            // The melt quote, from the pending key the killed process saved.
            auto sk = nostr::SecretKey::FromHex(m_wallets[w].key);
            auto opened = cashu::wallet::Wallet::Open(m_wallets[w].path, *sk);
            ASSERT_TRUE(opened) << opened.error().message();
            std::vector<std::string> quotes;
            for (const auto& [key, proofs] : (*opened)->StateForTest().Proofs) {
                if (auto pk = cashu::wallet::SplitPending(key)) quotes.push_back(pk->Quote);
            }
            ASSERT_EQ(quotes.size(), 1u);
            M().Call("POST", "/_admin/melt/" + quotes[0] + "/resolve", Value{{"paid", paid}});
        };
    };
    // A PENDING melt, decided at the mint, then settled up to the crash.
    auto settle = [&](bool paid) {
        return [=, this] {
            const size_t w = NewWallet();
            Fund(w, 100);
            const Exit r = Drive(w, {"pay", Invoice(60, "PENDING")});
            ASSERT_EQ(r.code, 0) << r.text;
            ASSERT_EQ(r.out.value("state", ""), "PENDING") << r.text;
            M().Call("POST", "/_admin/melt/" + r.out.value("melt_quote", "") + "/resolve", Value{{"paid", paid}});
            Crash(w, {"settle"}, "settle");
        };
    };
    // A fifth proof of 1 sat minted, its consolidation up to the crash.
    auto consolidating = [&](const char* point) {
        return [=, this] {
            const auto [w, args] = MintingAFifthOne();
            Crash(w, args, point);
        };
    };
    const std::vector<Scenario> table = {
        {"consolidation after a mint: consolidate-outputs", consolidating("consolidate-outputs")},
        {"consolidation after a mint: consolidated", consolidating("consolidated")},
        {"consolidation, swap answer lost: consolidate-failed",
         [&] {
             const auto [w, args] = MintingAFifthOne();
             M().Call("POST", "/_admin/drop-after", Value{{"path", "/v1/swap"}, {"method", "POST"}});
             Crash(w, args, "consolidate-failed");
         }},
        {"pay with a consolidation riding: swap-outputs",
         [&] {
             const auto [w, args] = PayingWithAConsolidation();
             Crash(w, args, "swap-outputs");
         }},
        {"pay with a consolidation riding: melt-pending",
         [&] {
             const auto [w, args] = PayingWithAConsolidation();
             Crash(w, args, "melt-pending");
         }},
        {"pay with swap: swap-outputs", pay(60, "swap-outputs")},
        {"pay with swap: melt-pending", pay(60, "melt-pending")},
        {"pay with swap: paid", pay(60, "paid")},
        {"pay without swap: melt-pending", pay(98, "melt-pending")},
        {"pay without swap: paid", pay(98, "paid")},
        {"pay unpaid: unpaid", pay(60, "unpaid", "UNPAID")},
        {"pay pending, then unpaid: melt-answered", answered(false)},
        {"pay pending, then paid: melt-answered", answered(true)},
        {"pay failed: melt-refused", pay(60, "melt-refused", "FAILED")},
        {"mint: mint-outputs", mint("mint-outputs", false)},
        {"mint: minted", mint("minted", false)},
        {"locked mint: minted", mint("minted", true)},
        {"mint again after a crash: mint-recovered",
         [&] {
             const size_t w = NewWallet();
             const std::string q = PaidQuote(w, 100);
             Crash(w, MintArgs(q, 100, false), "mint-outputs");
             Crash(w, MintArgs(q, 100, false), "mint-recovered");
         }},
        {"pay, swap answer lost: swap-failed",
         [&] {
             const size_t w = NewWallet();
             Fund(w, 100);
             M().Call("POST", "/_admin/drop-after", Value{{"path", "/v1/swap"}, {"method", "POST"}});
             Crash(w, {"pay", Invoice(60)}, "swap-failed");
         }},
        {"mint, answer lost: mint-recovered",
         [&] {
             const size_t w = NewWallet();
             const std::string q = PaidQuote(w, 100);
             M().Call("POST", "/_admin/drop-after", Value{{"path", "/v1/mint/bolt11"}, {"method", "POST"}});
             Crash(w, MintArgs(q, 100, false), "mint-recovered");
         }},
        {"mint of an unpaid quote: mint-refused",
         [&] {
             const size_t w = NewWallet();
             const Value q = M().Call("POST", "/v1/mint/quote/bolt11", Value{{"amount", 8}, {"unit", "sat"}});
             Crash(w, MintArgs(q.value("quote", ""), 8, false), "mint-refused");
         }},
        // Issued meanwhile to outputs whose record Settle dropped: the next
        // attempt scans the keyset, then marks the quote.
        {"mint issued meanwhile: counters-repaired", issued("counters-repaired")},
        {"mint issued meanwhile: mint-finished", issued("mint-finished")},
        {"claim: mint-outputs", claim({100}, "mint-outputs")},
        {"claim of the second quote: minted", claim({100, 21}, "minted:2")},
        {"settle of a swap record: settle",
         [&] {
             const size_t w = NewWallet();
             Fund(w, 100);
             Crash(w, {"pay", Invoice(60)}, "swap-outputs");
             Crash(w, {"settle"}, "settle");
         }},
        {"settle of a melt paid meanwhile: settle", settle(true)},
        {"settle of a melt unpaid meanwhile: settle", settle(false)},
    };
    RUN_SCENARIOS(table);
}

// Each request of each operation is held at the mint, the process killed
// while it waits, and the request then carried out (act) or dropped unseen.
TEST_F(WalletFaults, KilledWhileTheMintHoldsEachRequest)
{
    struct Req {
        std::string name;
        std::string method, path;
        // Sets up and returns the wallet and the operation to kill.
        std::function<std::pair<size_t, std::vector<std::string>>()> setup;
    };
    auto pay = [&](uint64_t invoice) {
        return [=, this] {
            const size_t w = NewWallet();
            Fund(w, 100);
            return std::pair{w, std::vector<std::string>{"pay", Invoice(invoice)}};
        };
    };
    auto mint = [&] {
        const size_t w = NewWallet();
        return std::pair{w, MintArgs(PaidQuote(w, 100), 100, false)};
    };
    auto claim = [&] {
        const size_t w = NewWallet();
        PayAddress(w, 100);
        return std::pair{w, std::vector<std::string>{"claim"}};
    };
    auto settle = [&](bool paid) {
        return [=, this] {
            const size_t w = NewWallet();
            Fund(w, 100);
            const Exit r = Drive(w, {"pay", Invoice(60, "PENDING")});
            EXPECT_EQ(r.out.value("state", ""), "PENDING") << r.text;
            M().Call("POST", "/_admin/melt/" + r.out.value("melt_quote", "") + "/resolve", Value{{"paid", paid}});
            return std::pair{w, std::vector<std::string>{"settle"}};
        };
    };
    // Settle of a swap whose process died before the request left.
    auto settle_swap = [&] {
        const size_t w = NewWallet();
        Fund(w, 100);
        Crash(w, {"pay", Invoice(60)}, "swap-outputs");
        return std::pair{w, std::vector<std::string>{"settle"}};
    };
    const std::vector<Req> requests = {
        {"pay: melt quote", "POST", "/v1/melt/quote/bolt11", pay(60)},
        {"pay: keysets", "GET", "/v1/keysets", pay(60)},
        {"pay: keys", "GET", "/v1/keys/", pay(60)},
        {"pay: swap", "POST", "/v1/swap", pay(60)},
        {"pay: melt after swap", "POST", "/v1/melt/bolt11", pay(60)},
        {"pay: melt without swap", "POST", "/v1/melt/bolt11", pay(98)},
        {"claim: mint", "POST", "/v1/mint/bolt11", claim},
        {"mint: keysets", "GET", "/v1/keysets", mint},
        {"mint: keys", "GET", "/v1/keys/", mint},
        {"mint: mint", "POST", "/v1/mint/bolt11", mint},
        {"settle paid melt: quote state", "GET", "/v1/melt/quote/bolt11/", settle(true)},
        {"settle unpaid melt: quote state", "GET", "/v1/melt/quote/bolt11/", settle(false)},
        {"settle unpaid melt: check state", "POST", "/v1/checkstate", settle(false)},
        {"settle swap: restore", "POST", "/v1/restore", settle_swap},
        {"settle swap: check state", "POST", "/v1/checkstate", settle_swap},
        {"settle swap: the swap sent again", "POST", "/v1/swap", settle_swap},
    };
    std::vector<Scenario> table;
    for (const auto& req : requests) {
        for (const bool act : {true, false}) {
            table.push_back({req.name + (act ? " (acted on)" : " (never seen)"), [&, act] {
                                 const auto [w, args] = req.setup();
                                 M().Call("POST", "/_admin/hold", Value{{"method", req.method}, {"path", req.path + (req.path.ends_with("/") ? "*" : "")}});
                                 testkit::Child child = Start(w, args);
                                 const int64_t id = WaitHeld(req.method, req.path);
                                 ::kill(child.pid, SIGKILL);
                                 const Exit r = Collect(child);
                                 EXPECT_TRUE(r.killed) << r.text;
                                 if (id >= 0) Release(id, act);
                             }});
        }
    }
    RUN_SCENARIOS(table);
}

// The mint acts in full and the answer is lost on the way back.
TEST_F(WalletFaults, AnswerDroppedAfterTheMintActed)
{
    auto drop = [&](const char* path) { M().Call("POST", "/_admin/drop-after", Value{{"path", path}, {"method", "POST"}}); };
    // 100 sats, and a payment of 60 whose swap or melt answer is lost.
    auto paying = [&](const char* path) {
        return [=, this] {
            const size_t w = NewWallet();
            Fund(w, 100);
            drop(path);
            (void)Drive(w, {"pay", Invoice(60)});
        };
    };
    const std::vector<Scenario> table = {
        {"mint",
         [&] {
             const size_t w = NewWallet();
             const std::string q = PaidQuote(w, 100);
             drop("/v1/mint/bolt11");
             (void)Drive(w, MintArgs(q, 100, false));
         }},
        {"claim",
         [&] {
             const size_t w = NewWallet();
             PayAddress(w, 100);
             drop("/v1/mint/bolt11");
             (void)Drive(w, {"claim"});
         }},
        {"swap", paying("/v1/swap")},
        {"swap with a consolidation riding",
         [&] {
             const auto [w, args] = PayingWithAConsolidation();
             drop("/v1/swap");
             (void)Drive(w, args);
         }},
        {"melt", paying("/v1/melt/bolt11")},
        // The same after the payment read stored proofs in: their file is
        // gone once the swap's record holds them.
        {"swap, from stored proofs",
         [&] {
             const auto [w, args] = PayingFromStoredProofs();
             drop("/v1/swap");
             (void)Drive(w, args);
         }},
        {"melt, from stored proofs",
         [&] {
             const auto [w, args] = PayingFromStoredProofs();
             drop("/v1/melt/bolt11");
             (void)Drive(w, args);
         }},
    };
    RUN_SCENARIOS(table);
}

// The process dies while the mint holds its request, Settle runs before the
// mint gets to it, and only then does the mint carry it out: a mint may act
// on a request long after its client gave up.
class WalletLateRequests : public WalletFaults {};

TEST_F(WalletLateRequests, MintAndSwap)
{
    const std::vector<Scenario> table = {
        {"mint",
         [&] {
             const size_t w = NewWallet();
             SettleBeforeTheMintActs("/v1/mint/bolt11", w, MintArgs(PaidQuote(w, 100), 100, false));
         }},
        {"swap",
         [&] {
             const auto [w, args] = Paying();
             SettleBeforeTheMintActs("/v1/swap", w, args);
         }},
    };
    RUN_SCENARIOS(table);
}

// Settle finds the quote UNPAID and the inputs unspent, but the melt request
// never got an answer and may still be in the mint: the inputs stay pending
// until that can no longer be, so the late melt is booked as paid, change and
// all, by the next Settle.
TEST_F(WalletLateRequests, Melt)
{
    Begin();
    const auto [w, args] = Paying();
    SettleBeforeTheMintActs("/v1/melt/bolt11", w, args);
    Finish();
}

// Parses a --threads run: its results and errors.
struct Many {
    std::vector<Value> results;
    std::vector<std::string> errors;
};
Many Parse(const Exit& r)
{
    Many m;
    EXPECT_EQ(r.code, 0) << r.text;
    for (const auto& v : r.out.value("results", Value::array())) m.results.push_back(v);
    for (const auto& e : r.out.value("errors", Value::array())) m.errors.push_back(e.get<std::string>());
    return m;
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
    return s;
}

// Two processes of eight threads each on one file, one receiving (claiming
// from the address, or minting quotes it was given), one paying; every
// thread has its own Wallet. Each quote is minted once, every payment either
// goes out or finds the balance short.
TEST_F(WalletFaults, TwoProcessesReceivingAndPayingOnOneFile)
{
    auto run = [&](bool claiming) {
        return [=, this] {
            const size_t w = NewWallet();
            Fund(w, 200);
            std::vector<std::string> quotes, invoices;
            for (int i = 0; i < 16; ++i) {
                if (claiming) {
                    PayAddress(w, 64);
                } else {
                    quotes.push_back(PaidQuote(w, 64));
                }
                invoices.push_back(Invoice(10));
            }
            const std::vector<std::string> many = {"--threads", "8", "--repeat", "2"};
            auto receive = many;
            if (claiming) {
                receive.push_back("claim");
            } else {
                receive.insert(receive.end(), {"mint", Join(quotes), "64"});
            }
            auto pay = many;
            pay.insert(pay.end(), {"pay", Join(invoices)});
            testkit::Child receiving = Start(w, receive);
            testkit::Child paying = Start(w, pay);
            const Many received = Parse(Collect(receiving));
            const Many paid = Parse(Collect(paying));
            for (const auto& e : received.errors) ADD_FAILURE() << e;
            uint64_t sats = 0;
            for (const auto& r : received.results) sats += Num(r, claiming ? "claimed" : "minted");
            EXPECT_EQ(sats, 16u * 64);
            for (const auto& e : paid.errors) EXPECT_NE(e.find("insufficient balance"), std::string::npos) << e;
            size_t n_paid = 0;
            for (const auto& r : paid.results) n_paid += r.value("paid", false) ? 1 : 0;
            EXPECT_EQ(n_paid + paid.errors.size(), 16u);
        };
    };
    const std::vector<Scenario> table = {{"claiming", run(true)}, {"minting", run(false)}};
    RUN_SCENARIOS(table);
}

// Killed inside a save instead of after it: at each file step ("write",
// "fsync", "rename") of each save of a payment that swaps (alone, and with a
// consolidation riding on its swap), and of a mint whose consolidation
// swaps. The file is
// always one complete version, which opens, and the money adds up. A save
// written in place would leave a cut-off file at "write". One test an
// operation: under ThreadSanitizer, where every process of the driver starts
// slowly, the two together come close to the time a test has.
TEST_F(WalletFaults, KilledInsideEachSave)
{
    KillInsideEachSave({{"pay", [&] { return Paying(); }}}, {"write", "fsync", "rename"});
}

TEST_F(WalletFaults, KilledInsideEachSaveOfAPaymentWithAConsolidation)
{
    KillInsideEachSave({{"pay with a consolidation riding", [&] { return PayingWithAConsolidation(); }}},
                       {"write", "fsync", "rename"});
}

TEST_F(WalletFaults, KilledInsideEachSaveOfAConsolidation)
{
    KillInsideEachSave({{"mint and consolidate", [&] { return MintingAFifthOne(); }}}, {"write", "fsync", "rename"});
}

// The same on wallets that keep proofs in stored files, at most two in the
// wallet file itself: each save writes its stored files before the wallet
// file (through the same steps) and removes the files it read in after it.
// A kill before a file's sync leaves what a kill before the rename that
// follows leaves, so "write" and "rename" cover every state a kill can
// leave before a file lands; "dirsync", right after each rename, is the
// payment's point between its wallet file landing and the removal of the
// stored files it read.
TEST_F(WalletFaults, KilledInsideEachSaveOfAPaymentFromStoredProofs)
{
    KillInsideEachSave({{"pay from stored proofs", [&] { return PayingFromStoredProofs(); }}},
                       {"write", "rename", "dirsync"});
}

TEST_F(WalletFaults, KilledInsideEachSaveOfAConsolidationOfStoredProofs)
{
    KillInsideEachSave({{"mint and consolidate stored proofs", [&] { return MintingAFifthOne("2"); }}},
                       {"write", "rename"});
}

// A process that opens the wallet over and over while another one pays from
// it on two threads: it never finds the file missing, cut short or damaged.
TEST_F(WalletFaults, ReadersNeverSeeAPartlyWrittenFile)
{
    Begin();
    const size_t w = NewWallet();
    Fund(w, 500);
    std::vector<std::string> invoices;
    for (int i = 0; i < 12; ++i) invoices.push_back(Invoice(10));
    testkit::Child paying = Start(w, {"--threads", "2", "--repeat", "6", "pay", Join(invoices)});
    std::atomic<bool> done{false};
    Exit paid;
    std::thread collector{[&] {
        paid = Collect(paying);
        done = true;
    }};
    auto sk = nostr::SecretKey::FromHex(m_wallets[w].key);
    size_t opens = 0;
    std::string failure;
    while (!done && failure.empty()) {
        auto opened = Wallet::Open(m_wallets[w].path, *sk);
        if (!opened) failure = opened.error().message();
        ++opens;
    }
    collector.join();
    EXPECT_EQ(failure, "") << "after " << opens << " opens";
    const Many runs = Parse(paid);
    for (const auto& e : runs.errors) ADD_FAILURE() << e;
    EXPECT_EQ(runs.results.size(), 12u);
    Finish();
}

// 20 payments of 60 sats at once, from two processes of five threads each
// running twice, under limits of 100 per payment and 1000 a day: 16 fit.
TEST_F(WalletFaults, DailyLimitHoldsUnderConcurrentPayments)
{
    const size_t w = NewWallet();
    ASSERT_EQ(Drive(w, {"limits", "100", "1000"}).code, 0);
    Fund(w, 1300);
    std::vector<std::string> a, b;
    for (int i = 0; i < 10; ++i) {
        a.push_back(Invoice(60));
        b.push_back(Invoice(60));
    }
    testkit::Child pa = Start(w, {"--threads", "5", "--repeat", "2", "pay", Join(a)});
    testkit::Child pb = Start(w, {"--threads", "5", "--repeat", "2", "pay", Join(b)});
    const Many ra = Parse(Collect(pa));
    const Many rb = Parse(Collect(pb));
    size_t n_paid = 0;
    for (const auto* m : {&ra, &rb}) {
        for (const auto& r : m->results) n_paid += r.value("paid", false) ? 1 : 0;
        for (const auto& e : m->errors) EXPECT_NE(e.find("daily limit"), std::string::npos) << e;
    }
    EXPECT_EQ(n_paid, 16u);
    const Value bal = Balance(w);
    EXPECT_LE(Num(bal, "spends"), 1000u);
    Finish();
}

// Payments the mint leaves PENDING count against the daily limit too: once
// they are paid, the limit must still hold.
TEST_F(WalletFaults, DailyLimitCountsPendingPayments)
{
    const size_t w = NewWallet();
    Fund(w, 1300);
    std::vector<std::string> invoices;
    for (int i = 0; i < 20; ++i) invoices.push_back(Invoice(60, "PENDING"));
    const Many r = Parse(Drive(w, {"--threads", "4", "--repeat", "5", "pay", Join(invoices)}));
    for (const auto& res : r.results) {
        EXPECT_EQ(res.value("state", ""), "PENDING");
        M().Call("POST", "/_admin/melt/" + res.value("melt_quote", "") + "/resolve", Value{{"paid", true}});
    }
    for (const auto& e : r.errors) EXPECT_NE(e.find("daily limit"), std::string::npos) << e;
    ASSERT_EQ(Drive(w, {"settle"}).code, 0);
    EXPECT_LE(Num(Balance(w), "spends"), 1000u);
    Finish();
}

// The wallet file is gone; the key alone brings its money back.
TEST_F(WalletFaults, RestoreFromTheKeyAlone)
{
    const size_t w = NewWallet();
    Fund(w, 100);
    ASSERT_EQ(Drive(w, {"pay", Invoice(60)}).code, 0);
    Fund(w, 50);
    const Value old = Balance(w);
    const Value ledger = Ledger();
    const int64_t outstanding = static_cast<int64_t>(Num(ledger, "outstanding") - Num(m_before, "outstanding"));
    ASSERT_EQ(static_cast<int64_t>(Num(old, "balance")), outstanding);

    std::filesystem::remove(m_wallets[w].path);
    ASSERT_EQ(Drive(w, {"create"}).code, 0);
    Crash(w, {"restore"}, "restore");
    const Exit restored = Drive(w, {"restore"});
    ASSERT_EQ(restored.code, 0) << restored.text;
    EXPECT_EQ(static_cast<int64_t>(Num(restored.out, "balance")), outstanding) << restored.text;
    for (const auto& [keyset, counter] : old["counters"].items()) {
        EXPECT_GE(restored.out["counters"].value(keyset, uint64_t{0}), counter.get<uint64_t>()) << keyset;
    }
    // The counters moved past the used ones: new outputs are new to the mint.
    Fund(w, 20);
    const Exit paid = Drive(w, {"pay", Invoice(30)});
    EXPECT_EQ(paid.code, 0) << paid.text;
    EXPECT_TRUE(paid.out.value("paid", false)) << paid.text;
    // The spends recorded before the file was lost went with it.
    m_before["wallet_spends"] = Num(ledger, "wallet_spends");
    Finish();
}

// Swaps and melts pay NUT-02 input fees (100 ppk: one sat per swap or melt
// here); what they take is spent money too, however the swap's answer came.
TEST_F(WalletFaults, InputFeesAreRecordedAsSpent)
{
    M().Call("POST", "/_admin/config", Value{{"input_fee_ppk", 100}});
    const std::vector<Scenario> table = {
        {"answered",
         [&] {
             const size_t w = NewWallet();
             Fund(w, 100);
             const Exit r = Drive(w, {"pay", Invoice(60)});
             EXPECT_TRUE(r.out.value("paid", false)) << r.text;
         }},
        {"swap answer dropped",
         [&] {
             const size_t w = NewWallet();
             Fund(w, 100);
             M().Call("POST", "/_admin/drop-after", Value{{"path", "/v1/swap"}, {"method", "POST"}});
             (void)Drive(w, {"pay", Invoice(60)});
         }},
        {"killed while the swap was held, then carried out",
         [&] {
             const size_t w = NewWallet();
             Fund(w, 100);
             M().Call("POST", "/_admin/hold", Value{{"path", "/v1/swap"}, {"method", "POST"}});
             testkit::Child child = Start(w, {"pay", Invoice(60)});
             const int64_t id = WaitHeld("POST", "/v1/swap");
             ::kill(child.pid, SIGKILL);
             EXPECT_TRUE(Collect(child).killed);
             if (id >= 0) Release(id, /*act=*/true);
         }},
    };
    RUN_SCENARIOS(table);
    M().Call("POST", "/_admin/config", Value{{"input_fee_ppk", 0}});
}

}  // namespace
}  // namespace larkpost::cashu::wallet
