// NIP-13 proof of work: the SHA-256 compression throughput each kernel
// reaches on this core, and MineNonce's attempts per second with each
// kernel, in the same run. bench/pow.mjs runs this binary in rounds,
// interleaved with the JavaScript peers, and prints medians and ranges.
//
// Every rate here is per second of CPU time of the process (Google
// Benchmark's default for counters marked kIsRate, and for the miner the
// process CPU clock), which load from other processes on a shared machine
// does not inflate; the miner also reports wall time for the thread scaling.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <time.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "internal/base/context.h"
#include "internal/nostr/pow.h"
#include "internal/nostr/pow_kernels.h"

namespace {

using namespace larkpost;

// The mailbox-creation header event, as the JavaScript peers build it.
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

// One chain of dependent compressions, each on the previous state, through
// OpenSSL. This is the latency of one compression, not what the core can
// do: it is here to show the difference, and is not the limit.
void BM_Sha256Chain(benchmark::State& state)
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

// Throughput: sixteen independent compressions per call, as many in flight
// as the kernel keeps. The blocks differ in three words per lane, as the
// miner's do; the work of a compression does not depend on the words.
void BM_Compress(benchmark::State& state, const nostr::PowKernel* kernel)
{
    nostr::PowBlocks blocks;
    for (unsigned i = 0; i < 16; ++i) blocks.common[i] = 0x9e3779b9u * (i + 1);
    blocks.var_first = 11;
    for (unsigned v = 0; v < 3; ++v) {
        for (unsigned lane = 0; lane < nostr::kPowLanes; ++lane) blocks.var[v][lane] = 0x30303030u + lane * (v + 1);
    }
    const uint32_t mid[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    alignas(64) uint32_t out[8][nostr::kPowLanes];
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) {
            kernel->compress(mid, nullptr, blocks, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["compressions_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 64 * nostr::kPowLanes, benchmark::Counter::kIsRate);
    state.SetLabel(std::string(kernel->name));
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A search that cannot succeed (difficulty 256), stopped by a deadline: the
// attempts it made in that time are the rate. attempts_per_s is per second
// of wall time (what a caller waits); attempts_per_cpu_s is per second of CPU
// time over all threads.
void BM_MineNonce(benchmark::State& state, const nostr::PowKernel* kernel)
{
    const auto threads = static_cast<unsigned>(state.range(0));
    uint64_t attempts = 0;
    int blocks = 0;
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        nostr::Event ev = benchEvent();
        const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(400));
        nostr::PowStats stats;
        const double cpu_start = processCpuSeconds();
        const auto wall_start = std::chrono::steady_clock::now();
        auto r = nostr::MineNonceWith(*kernel, ctx, ev, /*difficulty=*/256, threads, &stats);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        cpu += processCpuSeconds() - cpu_start;
        benchmark::DoNotOptimize(r);
        attempts += stats.attempts;
        blocks = stats.blocks_per_attempt;
    }
    state.counters["attempts_per_s"] = static_cast<double>(attempts) / wall;
    state.counters["attempts_per_cpu_s"] = static_cast<double>(attempts) / cpu;
    state.counters["cpu_s"] = cpu;
    state.counters["wall_s"] = wall;
    state.counters["blocks_per_attempt"] = blocks;
    state.SetLabel(std::string(kernel->name));
}

// Only the kernels this CPU runs; the best one also on two threads.
void registerBenchmarks()
{
    benchmark::RegisterBenchmark("BM_Sha256Chain/openssl", BM_Sha256Chain)->MinTime(0.2);
    for (const auto& k : nostr::PowKernels()) {
        if (!k.supported()) continue;
        benchmark::RegisterBenchmark(("BM_Compress/" + std::string(k.name)).c_str(), BM_Compress, &k)->MinTime(0.3);
    }
    for (const auto& k : nostr::PowKernels()) {
        if (!k.supported()) continue;
        auto* b = benchmark::RegisterBenchmark(("BM_MineNonce/" + std::string(k.name)).c_str(), BM_MineNonce, &k);
        b->Arg(1);
        if (&k == &nostr::BestPowKernel()) b->Arg(2);
        b->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
