// Throughput of the wallet's Cashu primitives on the fixed inputs of
// bench/inputs.mjs, timed as the JavaScript peers time theirs (bench/cashu.mjs
// runs all sides interleaved and compares their outputs):
//   build/cashu_bench --inputs FILE [--seconds S]
// prints one JSON line: {"side", "rates": {op: ops/s}, "digests": {op: hex},
// "signatures": [hex...]}. Each digest is the SHA-256 of the operation's
// outputs over all inputs, one per line, so the sides can be compared without
// shipping every output; quote signatures carry fresh BIP-340 auxiliary
// randomness, so they are printed whole and the driver verifies them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include "client/cashu/crypto.h"
#include "client/cashu/derive.h"
#include "internal/json/json.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {
namespace {

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "cashu_bench: %s\n", why.c_str());
    std::exit(1);
}

template <class T>
T must(base::Result<T> r, const char* what)
{
    if (!r) die(std::string(what) + ": " + r.error().message());
    return std::move(*r);
}

Point pointOf(const std::string& hex)
{
    const auto bytes = must(nostr::HexDecode(hex), "point hex");
    secp256k1_pubkey p;
    if (secp256k1_ec_pubkey_parse(nostr::Secp(), &p, bytes.data(), bytes.size()) != 1) die("not a point: " + hex);
    return Point{p};
}

Scalar scalarOf(const std::string& hex)
{
    return must(Scalar::FromBytes(must(nostr::HexDecode(hex), "scalar hex")), "scalar");
}

std::string digestOf(const std::vector<std::string>& outputs)
{
    std::string all;
    for (const auto& o : outputs) all += o + "\n";
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
    return nostr::HexEncode(d);
}

// Operations per second of fn(i) over about `seconds`, in batches of 64 as
// bench/stats.mjs rate() does on the JavaScript side.
double rate(const std::function<void(size_t)>& fn, double seconds)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto budget = std::chrono::duration<double>(seconds);
    size_t n = 0;
    std::chrono::duration<double> elapsed{};
    while (elapsed < budget) {
        for (int j = 0; j < 64; ++j) fn(n++);
        elapsed = Clock::now() - start;
    }
    return static_cast<double>(n) / elapsed.count();
}

int run(const std::string& path, double seconds)
{
    std::ifstream file(path);
    if (!file) die("cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    const json::Value in = must(json::Parse(text.str()), "inputs");

    // Everything is decoded before any clock starts, as the peers do.
    std::vector<std::string> secrets;
    std::vector<Scalar> rs;
    struct UnblindInput {
        Point C_;
        Scalar r;
        Point K;
    };
    std::vector<UnblindInput> unblind;
    for (const auto& s : in["secrets"]) secrets.push_back(s.get<std::string>());
    for (const auto& r : in["r"]) rs.push_back(scalarOf(r.get<std::string>()));
    for (const auto& u : in["unblind"]) {
        unblind.push_back({pointOf(u["C_"].get<std::string>()), scalarOf(u["r"].get<std::string>()),
                           pointOf(u["K"].get<std::string>())});
    }
    const auto seed = must(nostr::HexDecode(in["derive"]["seed"].get<std::string>()), "seed hex");
    const std::string keyset = in["derive"]["keyset_id"].get<std::string>();
    std::vector<uint64_t> counters;
    for (const auto& c : in["derive"]["counters"]) counters.push_back(c.get<uint64_t>());
    const nostr::SecretKey key = must(nostr::SecretKey::FromHex(in["sign"]["key"].get<std::string>()), "key");
    std::vector<std::string> quotes;
    std::vector<std::vector<BlindedMessage>> outputs;
    for (const auto& q : in["sign"]["quotes"]) quotes.push_back(q.get<std::string>());
    for (const auto& list : in["sign"]["outputs"]) {
        std::vector<BlindedMessage> os;
        for (const auto& o : list) {
            os.push_back({o["amount"].get<uint64_t>(), o["id"].get<std::string>(), o["B_"].get<std::string>()});
        }
        outputs.push_back(std::move(os));
    }
    const size_t n = secrets.size();
    if (n == 0 || rs.size() != n || unblind.size() != n || counters.size() != n || quotes.size() != n ||
        outputs.size() != n) {
        die("inputs: lists of different lengths");
    }

    struct Op {
        const char* name;
        std::function<std::string(size_t)> once;  // the output for input i, for the check
        std::function<void(size_t)> timed;
    };
    auto bytes = [](const std::string& s) { return std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; };
    const std::vector<Op> ops = {
        {"hash_to_curve", [&](size_t i) { return must(HashToCurve(bytes(secrets[i])), "hash_to_curve").Hex(); },
         [&](size_t i) {
             auto p = HashToCurve(bytes(secrets[i % n]));
             benchmark::DoNotOptimize(p);
         }},
        {"blind", [&](size_t i) { return must(Blind(secrets[i], rs[i]), "blind").Hex(); },
         [&](size_t i) {
             auto b = Blind(secrets[i % n], rs[i % n]);
             benchmark::DoNotOptimize(b);
         }},
        {"unblind",
         [&](size_t i) { return must(Unblind(unblind[i].C_, unblind[i].r, unblind[i].K), "unblind").Hex(); },
         [&](size_t i) {
             const UnblindInput& x = unblind[i % n];
             auto c = Unblind(x.C_, x.r, x.K);
             benchmark::DoNotOptimize(c);
         }},
        {"derive_v2",
         [&](size_t i) {
             const Derived d = must(DeriveV2(seed, keyset, counters[i]), "derive");
             return d.Secret + " " + nostr::HexEncode(d.R.Bytes());
         },
         [&](size_t i) {
             auto d = DeriveV2(seed, keyset, counters[i % n]);
             benchmark::DoNotOptimize(d);
         }},
        {"sign_mint_quote",
         [&](size_t i) { return must(SignMintQuoteLegacy(key, quotes[i], outputs[i]), "sign"); },
         [&](size_t i) {
             auto s = SignMintQuoteLegacy(key, quotes[i % n], outputs[i % n]);
             benchmark::DoNotOptimize(s);
         }},
    };

    json::Value report = {{"side", "larkpost"}, {"rates", json::Value::object()}, {"digests", json::Value::object()}};
    for (const Op& op : ops) {
        // The pass that yields the outputs also warms the caches for the timing.
        std::vector<std::string> outs;
        for (size_t i = 0; i < n; ++i) outs.push_back(op.once(i));
        if (std::strcmp(op.name, "sign_mint_quote") == 0) report["signatures"] = outs;
        report["digests"][op.name] = digestOf(outs);
        report["rates"][op.name] = rate(op.timed, seconds);
    }
    std::printf("%s\n", json::Dump(report).c_str());
    return 0;
}

}  // namespace
}  // namespace larkpost::cashu

int main(int argc, char** argv)
{
    std::string inputs;
    double seconds = 0.3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--inputs" && i + 1 < argc) {
            inputs = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: cashu_bench --inputs FILE [--seconds S]\n");
            return 2;
        }
    }
    if (inputs.empty() || !(seconds > 0)) {
        std::fprintf(stderr, "usage: cashu_bench --inputs FILE [--seconds S]\n");
        return 2;
    }
    return larkpost::cashu::run(inputs, seconds);
}
