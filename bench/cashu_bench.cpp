// Throughput of the wallet's Cashu primitives. bench/cashu.sh runs this next
// to bench/cashu_cashu_ts.mjs (the same operations in @cashu/cashu-ts) and
// prints the ratios.
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include "client/cashu/crypto.h"
#include "client/cashu/derive.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {
namespace {

constexpr size_t kInputs = 256;

std::vector<uint8_t> randomBytes(size_t n)
{
    std::vector<uint8_t> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
    return out;
}

Scalar randomScalar()
{
    for (;;) {
        if (auto s = Scalar::FromBytes(randomBytes(32))) return *s;
    }
}

// Secrets as the wallet makes them: 64 lower-case hex characters.
std::vector<std::string> secrets()
{
    std::vector<std::string> out;
    for (size_t i = 0; i < kInputs; ++i) out.push_back(nostr::HexEncode(randomBytes(32)));
    return out;
}

void BM_HashToCurve(benchmark::State& state)
{
    const auto s = secrets();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& secret = s[i++ % kInputs];
        auto p = HashToCurve({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()});
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_HashToCurve);

void BM_Blind(benchmark::State& state)
{
    const auto s = secrets();
    std::vector<Scalar> rs;
    for (size_t i = 0; i < kInputs; ++i) rs.push_back(randomScalar());
    size_t i = 0;
    for (auto _ : state) {
        auto b = Blind(s[i % kInputs], rs[i % kInputs]);
        ++i;
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_Blind);

void BM_Unblind(benchmark::State& state)
{
    struct Input {
        Point C_;
        Scalar r;
        Point K;
    };
    std::vector<Input> in;
    for (size_t i = 0; i < kInputs; ++i) {
        // Any points serve: the cost of C_ - r*K does not depend on them.
        const Scalar a = randomScalar();
        const Scalar k = randomScalar();
        secp256k1_pubkey C_, K;
        if (secp256k1_ec_pubkey_create(nostr::Secp(), &C_, a.Bytes().data()) != 1 ||
            secp256k1_ec_pubkey_create(nostr::Secp(), &K, k.Bytes().data()) != 1) {
            std::abort();
        }
        in.push_back({Point{C_}, randomScalar(), Point{K}});
    }
    size_t i = 0;
    for (auto _ : state) {
        const Input& x = in[i++ % kInputs];
        auto c = Unblind(x.C_, x.r, x.K);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_Unblind);

void BM_DeriveV2(benchmark::State& state)
{
    const auto seed = randomBytes(64);
    const std::string id = "01" + nostr::HexEncode(randomBytes(32));
    uint64_t counter = 0;
    for (auto _ : state) {
        auto d = DeriveV2(seed, id, counter++);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_DeriveV2);

// A NUT-20 quote signature over one output: digest and BIP-340 signature,
// keypair set-up included, as cashu-ts' signMintQuote does it.
void BM_SignMintQuote(benchmark::State& state)
{
    const nostr::SecretKey key = nostr::SecretKey::Generate();
    secp256k1_pubkey B;
    const Scalar b = randomScalar();
    if (secp256k1_ec_pubkey_create(nostr::Secp(), &B, b.Bytes().data()) != 1) std::abort();
    const std::vector<BlindedMessage> outputs = {{8, "01" + std::string(64, '0'), Point{B}.Hex()}};
    const std::string quote = "9d745270-1405-46de-b5c5-e2762b4f5e00";
    for (auto _ : state) {
        auto sig = SignMintQuoteLegacy(key, quote, outputs);
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_SignMintQuote);

}  // namespace
}  // namespace larkpost::cashu

BENCHMARK_MAIN();
