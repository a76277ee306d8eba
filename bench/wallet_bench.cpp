// The wallet against a live mint, and the cost of its durable file.
//
//   wallet_bench claim MINT_URL JOB.json DIR   mints the job's paid quotes
//   wallet_bench pay MINT_URL JOB.json DIR     funds a wallet, then pays the job's invoices
//   wallet_bench gen FILE MINT_URL KEYSET N KEYS.json
//                                              writes a wallet of N proofs of 1 sat, signed with
//                                              the keyset's private keys (KEYS.json: amount -> hex)
//   wallet_bench op KIND FILE MINT_URL [ARG]   one operation on such a wallet in a process of
//                                              its own: whoami, balance, claim QUOTE, pay BOLT11
//   wallet_bench [Google Benchmark flags]      Save() of a 1,000-proof wallet and its parts
//
// The two drivers are run by bench/wallet.mjs, next to bench/wallet_cashu_ts.mjs
// on the same mint and the same quotes or invoices; each prints one JSON line
// with the seconds the timed loop took. Setting up (the wallet file, the
// mint's keys, the funding) is left out of the timing on both sides.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include "client/cashu/crypto.h"
#include "client/cashu/wallet/wallet.h"
#include "internal/fs/fs.h"
#include "internal/json/json.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu::wallet {
namespace {

struct PaidQuote {
    std::string Quote;
    uint64_t Amount = 0;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("quote", &PaidQuote::Quote), json::F("amount", &PaidQuote::Amount));
    }
};

struct Invoice {
    std::string Bolt11;
    uint64_t Amount = 0;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("bolt11", &Invoice::Bolt11), json::F("amount", &Invoice::Amount));
    }
};

// What bench/wallet.mjs hands both sides for one round.
struct Job {
    std::vector<PaidQuote> Quotes;  // claim: the quotes to mint; pay: the funding
    std::vector<Invoice> Invoices;  // pay only

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("quotes", &Job::Quotes),
                               json::F("invoices", &Job::Invoices, json::OmitEmpty));
    }
};

[[noreturn]] void die(const std::string& what, const base::Error& err)
{
    std::fprintf(stderr, "wallet_bench: %s: %s\n", what.c_str(), err.message().c_str());
    std::exit(1);
}

std::vector<uint8_t> randomBytes(size_t n)
{
    std::vector<uint8_t> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
    return out;
}

std::unique_ptr<Wallet> create(const std::string& dir, const std::string& url)
{
    const auto ctx = base::Context::Background();
    auto w = Wallet::Create(ctx, dir + "/wallet.json", nostr::SecretKey::Generate(), url);
    if (!w) die("create", w.error());
    // The default daily limit would stop the run long before its end.
    (*w)->StateForTest().Limits = Limits{.PerPayment = uint64_t{1} << 40, .PerDay = uint64_t{1} << 40};
    if (auto st = (*w)->Save(); !st) die("save", st.error());
    // The peer loads the mint's keys before it starts; so does this side.
    if (auto a = (*w)->ActiveKeyset(ctx, url); !a) die("keys", a.error());
    return std::move(*w);
}

// Wall-clock and CPU seconds (user + system) of this process since a start.
struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpuNow();

    static double cpuNow()
    {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    double Wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(); }
    double Cpu() const { return cpuNow() - cpu; }
};

void mintAll(Wallet& w, const std::string& url, const std::vector<PaidQuote>& quotes)
{
    const auto ctx = base::Context::Background();
    for (const auto& q : quotes) {
        auto got = w.MintPaidQuote(ctx, url, q.Quote, q.Amount, /*locked=*/false);
        if (!got) die("mint " + q.Quote, got.error());
        if (*got != q.Amount) {
            std::fprintf(stderr, "wallet_bench: quote %s minted %llu of %llu sats\n", q.Quote.c_str(),
                         static_cast<unsigned long long>(*got), static_cast<unsigned long long>(q.Amount));
            std::exit(1);
        }
    }
}

int drive(const std::string& mode, const std::string& url, const std::string& job_path, const std::string& dir)
{
    auto text = fs::ReadFile(job_path);
    if (!text) die("job", text.error());
    auto job = json::Decode<Job>(*text);
    if (!job) die("job", job.error());
    auto w = create(dir, url);
    size_t ops = 0;
    double took = 0;
    double cpu = 0;
    if (mode == "claim") {
        const Clock start;
        mintAll(*w, url, job->Quotes);
        took = start.Wall();
        cpu = start.Cpu();
        ops = job->Quotes.size();
    } else {
        mintAll(*w, url, job->Quotes);
        const auto ctx = base::Context::Background();
        const Clock start;
        for (const auto& inv : job->Invoices) {
            auto paid = w->PayExact(ctx, inv.Bolt11, inv.Amount);
            if (!paid) die("pay", paid.error());
            if (!paid->Paid) {
                std::fprintf(stderr, "wallet_bench: invoice of %llu sats ended %s\n",
                             static_cast<unsigned long long>(inv.Amount), paid->State.c_str());
                return 1;
            }
        }
        took = start.Wall();
        cpu = start.Cpu();
        ops = job->Invoices.size();
    }
    std::printf("{\"ops\": %zu, \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"balance\": %llu, \"proofs\": %zu}\n",
                ops, took, cpu, static_cast<unsigned long long>(w->Balance()), w->ProofsAt(url));
    return 0;
}

// ---- Wallets of many proofs (bench/wallet_scale.mjs) ----------------------------------

// A wallet as an agent paid in many 1-sat payments ends up with: n proofs of
// 1 sat, each really signed by the keyset (C = k*Y, what a mint's signature
// unblinds to), so that the mint accepts whichever ones an operation spends,
// and the claim marks of as many quotes as a wallet keeps. The key the
// operations open it with goes to FILE.key.
int generate(const std::string& file, const std::string& url, const std::string& keyset, size_t n,
             const std::string& keys_path)
{
    auto text = fs::ReadFile(keys_path);
    if (!text) die("keys", text.error());
    auto keys = json::Decode<std::map<std::string, std::string>>(*text);
    if (!keys || !keys->contains("1")) {
        std::fprintf(stderr, "wallet_bench: %s holds no key for 1 sat\n", keys_path.c_str());
        return 1;
    }
    auto k = nostr::HexDecode(keys->at("1"));
    if (!k || k->size() != 32) {
        std::fprintf(stderr, "wallet_bench: the key for 1 sat is not 32 bytes of hex\n");
        return 1;
    }
    secp256k1_context* secp = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const nostr::SecretKey sk = nostr::SecretKey::Generate();
    auto made = Wallet::Create(base::Context::Background(), file, sk, url);
    if (!made) die("create", made.error());
    State& s = (*made)->StateForTest();
    s.Limits = Limits{.PerPayment = uint64_t{1} << 40, .PerDay = uint64_t{1} << 40};
    auto& proofs = s.Proofs[url];
    proofs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string secret = nostr::HexEncode(randomBytes(32));
        auto y = HashToCurve(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(secret.data()), secret.size()});
        if (!y) die("hash_to_curve", y.error());
        secp256k1_pubkey c = y->Raw();
        if (secp256k1_ec_pubkey_tweak_mul(secp, &c, k->data()) != 1) std::abort();
        proofs.push_back(Proof{1, keyset, secret, Point{c}.Hex()});
    }
    secp256k1_context_destroy(secp);
    // The claim marks of a wallet in use for long, at every size: as many as
    // it keeps (kMaxClaimMarks), so that the sizes differ in proofs alone.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (size_t i = 0; i < kMaxClaimMarks; ++i) {
        s.Claimed[ClaimKey(url, nostr::HexEncode(randomBytes(16)))] = now - static_cast<int64_t>(i);
    }
    if (auto st = (*made)->Save(); !st) die("save", st.error());
    if (auto st = fs::ReplaceAtomic(file + ".key", sk.Hex(), 0600); !st) die("key", st.error());
    std::printf("{\"proofs\": %zu, \"bytes\": %ju}\n", n, static_cast<uintmax_t>(std::filesystem::file_size(file)));
    return 0;
}

// One operation as the tools do it, timed from opening the file to the
// answer, with the process's peak resident memory.
int operate(const std::string& kind, const std::string& file, const std::string& url, const std::string& arg)
{
    auto key_text = fs::ReadFile(file + ".key");
    if (!key_text) die("key", key_text.error());
    auto sk = nostr::SecretKey::FromHex(*key_text);
    if (!sk) die("key", sk.error());
    const auto ctx = base::Context::Background();
    const Clock start;
    uint64_t balance = 0;
    if (kind == "whoami") {
        // whoami's wallet entry: the file alone.
        auto got = Wallet::QuickTotals(file, *sk);
        if (!got) die("open", got.error());
        balance = got->Balance;
    } else if (kind == "balance") {
        // wallet_balance without the Lightning-address service, as
        // Service::Balance does it: open, settle when anything is pending,
        // the total. The claim between them, with nothing new listed,
        // answers from the state loaded (Wallet::Claim).
        auto w = Wallet::Open(file, *sk);
        if (!w) die("open", w.error());
        if ((*w)->Unsettled()) {
            if (auto st = (*w)->Settle(ctx); !st) die("settle", st.error());
        }
        balance = (*w)->Balance();
    } else if (kind == "claim") {
        auto w = Wallet::At(file, *sk);
        auto got = w->MintPaidQuote(ctx, url, arg, /*amount=*/1, /*locked=*/false);
        if (!got) die("claim", got.error());
        balance = w->Balance();
    } else if (kind == "pay") {
        auto w = Wallet::At(file, *sk);
        auto paid = w->PayExact(ctx, arg, /*expected=*/0);
        if (!paid) die("pay", paid.error());
        if (!paid->Paid) {
            std::fprintf(stderr, "wallet_bench: payment ended %s\n", paid->State.c_str());
            return 1;
        }
        balance = paid->Balance;
    } else {
        std::fprintf(stderr, "wallet_bench: unknown operation %s\n", kind.c_str());
        return 2;
    }
    const double took = start.Wall();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"seconds\": %.6f, \"rss_kb\": %ld, \"balance\": %llu}\n", took, ru.ru_maxrss,
                static_cast<unsigned long long>(balance));
    return 0;
}

// ---- Saving a wallet of 1,000 proofs ------------------------------------------------

constexpr size_t kProofs = 1000;

// A directory of its own for the file benchmarks, removed at exit.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        const char* base = std::getenv("WALLET_BENCH_DIR");
        std::string tmpl = std::string{base != nullptr ? base : "/tmp"} + "/wallet-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

ScratchDir& scratch()
{
    static ScratchDir dir;
    return dir;
}

// A wallet file as after a long life: 1,000 proofs of one keyset, amounts
// spread over the powers of two, a counter, a month of spends.
Wallet& thousandProofs()
{
    static std::unique_ptr<Wallet> w = [] {
        const std::string url = "http://127.0.0.1:3338";
        auto made = Wallet::Create(base::Context::Background(), scratch().path + "/wallet.json",
                                   nostr::SecretKey::Generate(), url);
        if (!made) die("create", made.error());
        State& s = (*made)->StateForTest();
        const std::string keyset = "01" + nostr::HexEncode(randomBytes(32));
        auto& proofs = s.Proofs[url];
        for (size_t i = 0; i < kProofs; ++i) {
            proofs.push_back(Proof{uint64_t{1} << (i % 12), keyset, nostr::HexEncode(randomBytes(32)),
                                   "02" + nostr::HexEncode(randomBytes(32))});
        }
        s.Counters[keyset] = 4 * kProofs;
        s.Spends.emplace();
        for (int i = 0; i < 300; ++i) s.Spends->push_back(Spend{1'700'000'000 + i * 8640, 21});
        return std::move(*made);
    }();
    return *w;
}

void BM_Save(benchmark::State& state)
{
    Wallet& w = thousandProofs();
    for (auto _ : state) {
        if (auto st = w.Save(); !st) die("save", st.error());
    }
    state.counters["bytes"] = static_cast<double>(EncodeState(w.StateForTest()).size());
}
BENCHMARK(BM_Save)->UseRealTime();

void BM_Encode(benchmark::State& state)
{
    Wallet& w = thousandProofs();
    for (auto _ : state) {
        auto text = EncodeState(w.StateForTest());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Encode)->UseRealTime();

// What Save writes, the way Save writes it: temporary file, fsync, rename,
// fsync of the directory.
void BM_ReplaceAtomic(benchmark::State& state)
{
    const std::string text = EncodeState(thousandProofs().StateForTest());
    const std::string path = scratch().path + "/replace.json";
    for (auto _ : state) {
        if (auto st = fs::ReplaceAtomic(path, text, 0600); !st) die("replace", st.error());
    }
}
BENCHMARK(BM_ReplaceAtomic)->UseRealTime();

// The same temporary file and rename without either fsync: what is left of
// ReplaceAtomic when durability is taken out.
void BM_WriteRenameNoSync(benchmark::State& state)
{
    const std::string text = EncodeState(thousandProofs().StateForTest());
    const std::string path = scratch().path + "/plain.json";
    const std::string tmp = path + ".tmp";
    for (auto _ : state) {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) std::abort();
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(fd);
        if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
    }
}
BENCHMARK(BM_WriteRenameNoSync)->UseRealTime();

// ---- The parts of an operation at 1,000 to 100,000 proofs --------------------------

// The state of a wallet of n proofs of 1 sat (fake signatures: nothing here
// reaches a mint).
const State& manyProofs(size_t n)
{
    static std::map<size_t, State> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    State s;
    s.Version = 1;
    s.Mint = "http://127.0.0.1:3338";
    const std::string keyset = "01" + nostr::HexEncode(randomBytes(32));
    auto& proofs = s.Proofs[s.Mint];
    for (size_t i = 0; i < n; ++i) {
        proofs.push_back(Proof{1, keyset, nostr::HexEncode(randomBytes(32)), "02" + nostr::HexEncode(randomBytes(32))});
    }
    s.Counters[keyset] = n;
    s.Limits = kDefaultLimits;
    return made.emplace(n, std::move(s)).first->second;
}

void BM_DecodeN(benchmark::State& state)
{
    const std::string text = EncodeState(manyProofs(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        auto s = DecodeState(text);
        if (!s) die("decode", s.error());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_DecodeN)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeN(benchmark::State& state)
{
    const State& s = manyProofs(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto text = EncodeState(s);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeN)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The durable write alone, of the text already encoded.
void BM_ReplaceAtomicN(benchmark::State& state)
{
    const std::string text = EncodeState(manyProofs(static_cast<size_t>(state.range(0))));
    const std::string path = scratch().path + "/replace-n.json";
    for (auto _ : state) {
        if (auto st = fs::ReplaceAtomic(path, text, 0600); !st) die("replace", st.error());
    }
}
BENCHMARK(BM_ReplaceAtomicN)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelectN(benchmark::State& state)
{
    const auto& proofs = manyProofs(static_cast<size_t>(state.range(0))).Proofs.begin()->second;
    for (auto _ : state) {
        auto sel = selectProofs(proofs, 12);
        benchmark::DoNotOptimize(sel);
    }
}
BENCHMARK(BM_SelectN)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace larkpost::cashu::wallet

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::string{argv[1]} == "claim" || std::string{argv[1]} == "pay")) {
        if (argc != 5) {
            std::fprintf(stderr, "usage: wallet_bench claim|pay MINT_URL JOB.json DIR\n");
            return 2;
        }
        return larkpost::cashu::wallet::drive(argv[1], argv[2], argv[3], argv[4]);
    }
    if (argc == 7 && std::string{argv[1]} == "gen") {
        return larkpost::cashu::wallet::generate(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10),
                                                 argv[6]);
    }
    if ((argc == 5 || argc == 6) && std::string{argv[1]} == "op") {
        return larkpost::cashu::wallet::operate(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
