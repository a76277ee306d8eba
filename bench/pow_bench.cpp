// NIP-13 proof of work: attempts per second of MineNonce against the SHA-256
// compression rate of the same OpenSSL block function, measured in the same
// run. bench/pow.sh adds nostr-tools' miner and prints the ratios.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <time.h>

#include <chrono>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "internal/base/context.h"
#include "internal/nostr/pow.h"

namespace {

using namespace larkpost;

// The mailbox-creation header event, as bench/pow_nostr_tools.mjs builds it.
nostr::Event benchEvent()
{
    nostr::Event ev;
    ev.kind = 27235;
    ev.pubkey = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
    ev.created_at = 1700000000;
    ev.tags = {{"u", "https://mail.example/v1/mailbox"}, {"method", "POST"}, {"n", "0123456789abcdef"}};
    ev.content = "";
    return ev;
}

// The single-core limit: back-to-back compressions, each on the previous
// state, the way a hash chains its blocks. The rate is per second of CPU
// time of the benchmark thread.
void BM_Sha256Compress(benchmark::State& state)
{
    SHA256_CTX c;
    SHA256_Init(&c);
    unsigned char block[64] = {'b', 'e', 'n', 'c', 'h'};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) SHA256_Transform(&c, block);
        benchmark::DoNotOptimize(c.h[0]);
    }
    state.counters["compressions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Compress)->MinTime(1.0);

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A search that cannot succeed (difficulty 256), stopped by a deadline: the
// attempts it made in that time are the rate. attempts_per_s is per second
// of wall time (what a caller waits); attempts_per_cpu_s is per second of CPU
// time over all threads, which a shared, busy machine does not distort.
void BM_MineNonce(benchmark::State& state)
{
    const auto threads = static_cast<unsigned>(state.range(0));
    uint64_t attempts = 0;
    int blocks = 0;
    double cpu = 0;
    for (auto _ : state) {
        nostr::Event ev = benchEvent();
        const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
        nostr::PowStats stats;
        const double cpu_start = processCpuSeconds();
        auto r = nostr::MineNonce(ctx, ev, /*difficulty=*/256, threads, &stats);
        cpu += processCpuSeconds() - cpu_start;
        benchmark::DoNotOptimize(r);
        attempts += stats.attempts;
        blocks = stats.blocks_per_attempt;
    }
    state.counters["attempts_per_s"] = benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
    state.counters["attempts_per_cpu_s"] = static_cast<double>(attempts) / cpu;
    state.counters["blocks_per_attempt"] = blocks;
}
BENCHMARK(BM_MineNonce)->Arg(1)->Arg(2)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
