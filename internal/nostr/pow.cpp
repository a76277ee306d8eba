// The search hashes the event's canonical serialisation once up to the nonce
// and, per attempt, only the final block(s): the nonce has a fixed width and
// is placed so that the digits that change all sit in the last 64-byte block
// together with the short fixed tail and the SHA-256 padding. For the
// request header that is one compression per attempt. OpenSSL's block
// function uses SHA-NI where the CPU has it; its low-level interface is
// deprecated in OpenSSL 3 but is the only one that exposes the midstate.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "internal/nostr/pow.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "internal/nostr/hex.h"

namespace larkpost::nostr {

namespace {

// Digits that change on every attempt: 10^9 attempts (about a minute on one
// core) before a worker takes the next unit of work.
constexpr size_t kLowDigits = 9;
// Digits fixed per unit, led by "1" so the number has no leading zero; more
// are added where needed to align the low digits with the last block.
constexpr size_t kMinFixedDigits = 5;
// How often a worker looks at the stop flag and the context.
constexpr uint64_t kCheckEvery = 4096;

struct Layout {
    std::string prefix;  // serialisation up to the nonce text
    std::string suffix;  // serialisation after it
    size_t fixed_digits = 0;
    size_t tail_start = 0;   // first byte hashed per attempt (block-aligned)
    size_t tail_blocks = 0;  // compressions per attempt
    uint64_t units = 0;      // work units of 10^kLowDigits attempts each
};

Layout planLayout(std::string prefix, std::string suffix)
{
    Layout lay;
    lay.prefix = std::move(prefix);
    lay.suffix = std::move(suffix);
    const size_t p = lay.prefix.size();
    const size_t s = lay.suffix.size();
    // Try every alignment of the low digits within a block and keep the
    // shortest nonce among those that hash the fewest blocks per attempt.
    for (size_t k = kMinFixedDigits; k < kMinFixedDigits + 64; ++k) {
        const size_t total = p + k + kLowDigits + s;
        const size_t padded = (total + 9 + 63) / 64 * 64;  // 0x80 and the 64-bit length
        const size_t tail_start = (p + k) / 64 * 64;
        const size_t blocks = (padded - tail_start) / 64;
        if (lay.tail_blocks == 0 || blocks < lay.tail_blocks) {
            lay.fixed_digits = k;
            lay.tail_start = tail_start;
            lay.tail_blocks = blocks;
        }
    }
    // A unit number u is written as "1" followed by u in fixed_digits - 1
    // zero-padded digits.
    lay.units = 1;
    for (size_t i = 1; i < lay.fixed_digits && lay.units < UINT64_MAX / 10; ++i) lay.units *= 10;
    return lay;
}

std::string fixedPart(uint64_t unit, size_t width)
{
    std::string out(width, '0');
    out[0] = '1';
    for (size_t i = width - 1; i > 0 && unit > 0; --i, unit /= 10) out[i] = static_cast<char>('0' + unit % 10);
    return out;
}

bool meetsDifficulty(const SHA_LONG* h, int difficulty)
{
    int i = 0;
    for (; difficulty >= 32; difficulty -= 32, ++i) {
        if (h[i] != 0) return false;
    }
    return difficulty == 0 || (h[i] >> (32 - difficulty)) == 0;
}

struct Search {
    const Layout& lay;
    int difficulty;
    const base::Ctx& ctx;

    alignas(64) std::atomic<uint64_t> next_unit{0};
    alignas(64) std::atomic<bool> stop{false};
    std::atomic<uint64_t> attempts{0};

    std::mutex mu;
    bool found = false;
    std::string nonce;

    void run()
    {
        const SHA_LONG first_mask = difficulty >= 32 ? 0xffffffffu : ~(0xffffffffu >> difficulty);
        const size_t low_at = lay.prefix.size() + lay.fixed_digits;  // offset of the low digits in the message
        std::vector<unsigned char> tail(lay.tail_blocks * 64);
        uint64_t done = 0;

        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t unit = next_unit.fetch_add(1, std::memory_order_relaxed);
            if (unit >= lay.units) {
                stop.store(true, std::memory_order_relaxed);
                break;
            }
            const std::string fixed = fixedPart(unit, lay.fixed_digits);
            const std::string msg = lay.prefix + fixed + std::string(kLowDigits, '0') + lay.suffix;

            SHA256_CTX c;
            SHA256_Init(&c);
            for (size_t off = 0; off < lay.tail_start; off += 64) {
                SHA256_Transform(&c, reinterpret_cast<const unsigned char*>(msg.data()) + off);
            }
            SHA_LONG mid[8];
            std::memcpy(mid, c.h, sizeof mid);

            std::fill(tail.begin(), tail.end(), 0);
            const size_t rest = msg.size() - lay.tail_start;
            std::memcpy(tail.data(), msg.data() + lay.tail_start, rest);
            tail[rest] = 0x80;
            const uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
            for (int i = 0; i < 8; ++i) tail[tail.size() - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
            unsigned char* const digits = tail.data() + (low_at - lay.tail_start);
            // Locals, so the loop does not reload them after every call into OpenSSL.
            const unsigned char* const blocks = tail.data();
            const size_t block_count = lay.tail_blocks;

            for (;;) {
                std::memcpy(c.h, mid, sizeof mid);
                SHA256_Transform(&c, blocks);
                for (size_t b = 1; b < block_count; ++b) SHA256_Transform(&c, blocks + 64 * b);
                ++done;
                if ((c.h[0] & first_mask) == 0 && meetsDifficulty(c.h, difficulty)) {
                    std::lock_guard lock{mu};
                    if (!found) {
                        found = true;
                        nonce = fixed + std::string(reinterpret_cast<const char*>(digits), kLowDigits);
                    }
                    stop.store(true, std::memory_order_relaxed);
                    break;
                }
                if (done % kCheckEvery == 0) {
                    if (stop.load(std::memory_order_relaxed)) break;
                    if (ctx->Done()) {
                        stop.store(true, std::memory_order_relaxed);
                        break;
                    }
                }
                // Odometer step; a carry out of the first digit ends the unit.
                size_t k = kLowDigits;
                while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
                if (k == 0) break;
                ++digits[k - 1];
            }
        }
        attempts.fetch_add(done, std::memory_order_relaxed);
    }
};

}  // namespace

int LeadingZeroBits(const std::array<uint8_t, 32>& id)
{
    int bits = 0;
    for (uint8_t b : id) {
        if (b != 0) return bits + std::countl_zero(b);
        bits += 8;
    }
    return bits;
}

base::Result<std::string> MineNonce(const base::Ctx& ctx, Event& ev, int difficulty, unsigned threads, PowStats* stats)
{
    if (difficulty < 1 || difficulty > 256) {
        return base::Fail(base::ErrorKind::Invalid,
                          "nip13: difficulty must be between 1 and 256, got " + std::to_string(difficulty));
    }
    if (ctx->Done()) return base::Fail(ctx->Err());

    // Serialising with two different nonce texts shows exactly where the
    // nonce goes, whatever escaping the other fields needed.
    Event probe = ev;
    probe.tags.push_back({"nonce", "", std::to_string(difficulty)});
    const std::string without = SerializeForID(probe);
    probe.tags.back()[1] = "0";
    const std::string with = SerializeForID(probe);
    const size_t at = static_cast<size_t>(std::mismatch(without.begin(), without.end(), with.begin()).first - without.begin());
    const Layout lay = planLayout(without.substr(0, at), without.substr(at));

    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    Search search{lay, difficulty, ctx};
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
        try {
            workers.emplace_back([&search] { search.run(); });
        } catch (const std::system_error&) {
            break;  // fewer threads still find a nonce
        }
    }
    search.run();
    for (auto& t : workers) t.join();

    if (stats != nullptr) {
        stats->attempts = search.attempts.load();
        stats->threads = static_cast<unsigned>(workers.size()) + 1;
        stats->blocks_per_attempt = static_cast<int>(lay.tail_blocks);
    }
    if (!search.found) {
        if (ctx->Done()) return base::Fail(ctx->Err());
        return base::Fail(base::ErrorKind::Generic, "nip13: nonce space exhausted");
    }

    Event mined = ev;
    mined.tags.push_back({"nonce", search.nonce, std::to_string(difficulty)});
    mined.id = ComputeID(mined);
    // The fast path and the canonical serialisation must agree; a mismatch
    // would otherwise surface only as a refusal by the service.
    std::array<uint8_t, 32> id{};
    if (!HexDecodeInto(mined.id, id) || LeadingZeroBits(id) < difficulty) {
        return base::Fail(base::ErrorKind::Generic, "nip13: mined id " + mined.id + " misses the difficulty");
    }
    ev = std::move(mined);
    return search.nonce;
}

}  // namespace larkpost::nostr
