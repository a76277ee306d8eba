// Runs one wallet operation per process, so that fault tests can kill it at a
// chosen save point (--crash-at) or while the mint holds one of its requests,
// and run it from many threads and processes on one file at once.
//
//   wallet_driver --wallet PATH --key HEX [--mint URL] [--zapdock URL]
//                 [--crash-at POINT[:N]] [--crash-at-step STEP[:N]]
//                 [--threads N --repeat M] OP [ARGS]
//
// --crash-at-step kills the process at the Nth file-layer step of that name
// (internal/fs/fs.h: "write", "fsync", "rename", ...), in the middle of a
// save instead of after it.
//
//   create                      the file, for --mint
//   mint QUOTES AMOUNT [--locked]  MintPaidQuote; QUOTES is a comma-separated
//                               list, each run takes the next one
//   pay INVOICES                Pay; a comma-separated list as for mint
//   claim                       Claim from the Lightning-address service
//   settle | restore | balance
//   limits PER_PAYMENT PER_DAY  the owner's limit change
//
// One JSON line on stdout. A single run that fails prints {"error": ...} and
// exits 1; with --threads every run's result or error is listed and the exit
// status is 0.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cashu/wallet/wallet.h"
#include "client/cashu/zapdock.h"
#include "internal/base/context.h"
#include "internal/json/json.h"
#include "internal/nostr/keys.h"

namespace {

using namespace larkpost;
using cashu::wallet::Wallet;
using json::Value;

struct Options {
    std::string wallet;
    std::string key;
    std::string mint;
    std::string zapdock;
    std::string crash_point;
    int crash_after = 1;
    std::string crash_step;
    int crash_step_after = 1;
    int threads = 0;  // 0: one run on the main thread, errors end the process with 1
    int repeat = 1;
    bool locked = false;
    int64_t clock_offset = 0;  // seconds added to the wallet's clock
    size_t hot_proofs = 0;     // Wallet::SetHotProofsForTest when not 0
    std::string op;
    std::vector<std::string> args;
};

[[noreturn]] void die(const std::string& msg)
{
    std::printf("%s\n", json::Dump(Value{{"error", msg}}).c_str());
    std::fflush(stdout);
    std::exit(1);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--wallet") {
            o.wallet = value();
        } else if (a == "--key") {
            o.key = value();
        } else if (a == "--mint") {
            o.mint = value();
        } else if (a == "--zapdock") {
            o.zapdock = value();
        } else if (a == "--crash-at") {
            const std::string v = value();
            const size_t colon = v.find(':');
            o.crash_point = v.substr(0, colon);
            if (colon != std::string::npos) o.crash_after = std::atoi(v.c_str() + colon + 1);
        } else if (a == "--crash-at-step") {
            const std::string v = value();
            const size_t colon = v.find(':');
            o.crash_step = v.substr(0, colon);
            if (colon != std::string::npos) o.crash_step_after = std::atoi(v.c_str() + colon + 1);
        } else if (a == "--threads") {
            o.threads = std::atoi(value().c_str());
        } else if (a == "--repeat") {
            o.repeat = std::atoi(value().c_str());
        } else if (a == "--locked") {
            o.locked = true;
        } else if (a == "--hot-proofs") {
            o.hot_proofs = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--clock-offset") {
            o.clock_offset = std::atoll(value().c_str());
        } else if (o.op.empty()) {
            o.op = a;
        } else {
            o.args.push_back(a);
        }
    }
    if (o.wallet.empty() || o.key.empty() || o.op.empty()) die("usage: wallet_driver --wallet PATH --key HEX OP [ARGS]");
    if (o.crash_after < 1 || o.crash_step_after < 1 || o.repeat < 1 || o.threads < 0) die("bad count");
    return o;
}

std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = s.find(',', start);
        const size_t end = comma == std::string::npos ? s.size() : comma;
        if (end > start) out.push_back(s.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Saves named like the crash point, counted over every thread of the process.
std::atomic<int> g_saves{0};

// The file step to die at, and how many of its kind to let pass first.
std::string g_crash_step;
std::atomic<int> g_steps_left{0};

base::Status crashAtStep(std::string_view step)
{
    if (step == g_crash_step && g_steps_left.fetch_sub(1) == 1) ::raise(SIGKILL);
    return {};
}

class Runner {
public:
    Runner(Options o, nostr::SecretKey key) : m_o{std::move(o)}, m_key{std::move(key)}
    {
        if (m_o.op == "mint" || m_o.op == "pay") {
            if (m_o.args.empty()) die(m_o.op + " needs its argument");
            m_items = splitList(m_o.args[0]);
        }
        if (m_o.op == "mint") {
            if (m_o.args.size() < 2) die("mint needs QUOTES AMOUNT");
            m_amount = std::strtoull(m_o.args[1].c_str(), nullptr, 10);
        }
    }

    // One run of the operation on its own Wallet instance.
    base::Result<Value> Run()
    {
        const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes{3});
        if (m_o.op == "create") {
            if (m_o.mint.empty()) die("create needs --mint");
            auto w = Wallet::Create(ctx, m_o.wallet, m_key, m_o.mint);
            if (!w) return tl::unexpected(std::move(w.error()));
            return Value{{"mint", (*w)->MintURL()}};
        }
        auto opened = Wallet::Open(m_o.wallet, m_key);
        if (!opened) return tl::unexpected(std::move(opened.error()));
        Wallet& w = **opened;
        if (m_o.hot_proofs != 0) w.SetHotProofsForTest(m_o.hot_proofs);
        if (m_o.clock_offset != 0) {
            w.SetClockForTest(
                [offset = m_o.clock_offset] { return static_cast<int64_t>(std::time(nullptr)) + offset; });
        }
        if (!m_o.crash_point.empty()) {
            w.SetAfterSaveHookForTest([this](std::string_view point) {
                if (point == m_o.crash_point && g_saves.fetch_add(1) + 1 == m_o.crash_after) ::raise(SIGKILL);
            });
        }
        if (m_o.op == "mint" || m_o.op == "pay") {
            const size_t i = m_next.fetch_add(1);
            if (i >= m_items.size()) return base::Fail(base::ErrorKind::Invalid, "no " + m_o.op + " argument left");
            if (m_o.op == "pay") {
                auto r = w.Pay(ctx, m_items[i]);
                if (!r) return tl::unexpected(std::move(r.error()));
                return json::ToValue(*r);
            }
            const std::string url = m_o.mint.empty() ? w.MintURL() : m_o.mint;
            auto r = w.MintPaidQuote(ctx, url, m_items[i], m_amount, m_o.locked);
            if (!r) return tl::unexpected(std::move(r.error()));
            return Value{{"minted", *r}};
        }
        if (m_o.op == "claim") {
            if (m_o.zapdock.empty()) die("claim needs --zapdock");
            auto z = cashu::NewZapdock(m_o.zapdock, m_key);
            if (!z) return tl::unexpected(std::move(z.error()));
            auto r = w.Claim(ctx, *z);
            if (r.Err) return tl::unexpected(std::move(*r.Err));
            return Value{{"claimed", r.Sats}, {"quotes", r.Quotes}};
        }
        if (m_o.op == "settle") {
            if (auto st = w.Settle(ctx); !st) return tl::unexpected(std::move(st.error()));
            return balance(w);
        }
        if (m_o.op == "restore") {
            auto r = w.Restore(ctx);
            if (!r) return tl::unexpected(std::move(r.error()));
            Value v = balance(w);
            v["restored_sats"] = r->Sats;
            v["restored_proofs"] = r->Proofs;
            return v;
        }
        if (m_o.op == "balance") return balance(w);
        if (m_o.op == "limits") {
            if (m_o.args.size() < 2) die("limits needs PER_PAYMENT PER_DAY");
            const uint64_t per_payment = std::strtoull(m_o.args[0].c_str(), nullptr, 10);
            const uint64_t per_day = std::strtoull(m_o.args[1].c_str(), nullptr, 10);
            auto st = w.SetLimits(ctx, per_payment, per_day);
            if (!st) return tl::unexpected(std::move(st.error()));
            return json::ToValue(w.Limits());
        }
        die("unknown operation " + m_o.op);
    }

    const Options& options() const { return m_o; }

private:
    static Value balance(const Wallet& w)
    {
        uint64_t spends = 0;
        for (const auto& s : w.Spends()) spends += s.Sats;
        return Value{{"balance", w.Balance()},
                     {"pending", w.Pending()},
                     {"inflight", w.StateForTest().InFlight.size()},
                     {"spends", spends},
                     {"counters", json::ToValue(w.StateForTest().Counters)}};
    }

    Options m_o;
    nostr::SecretKey m_key;
    std::vector<std::string> m_items;
    std::atomic<size_t> m_next{0};
    uint64_t m_amount = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    auto key = nostr::SecretKey::FromHex(o.key);
    if (!key) die("bad --key");
    Runner runner{std::move(o), std::move(*key)};
    const Options& opt = runner.options();
    if (!opt.crash_step.empty()) {
        g_crash_step = opt.crash_step;
        g_steps_left = opt.crash_step_after;
        fs::SetStepHookForTesting(crashAtStep);
    }
    if (opt.threads == 0) {
        std::optional<Value> last;
        for (int i = 0; i < opt.repeat; ++i) {
            auto r = runner.Run();
            if (!r) die(r.error().message());
            last = std::move(*r);
        }
        std::printf("%s\n", json::Dump(*last).c_str());
        return 0;
    }
    std::mutex mu;
    Value results = Value::array();
    Value errors = Value::array();
    std::vector<std::thread> threads;
    for (int t = 0; t < opt.threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < opt.repeat; ++i) {
                auto r = runner.Run();
                std::lock_guard lk{mu};
                if (r) {
                    results.push_back(std::move(*r));
                } else {
                    errors.push_back(r.error().message());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::printf("%s\n", json::Dump(Value{{"results", results}, {"errors", errors}}).c_str());
    return 0;
}
