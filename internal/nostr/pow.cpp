// The search hashes the event's canonical serialisation once up to the nonce
// and, per attempt, only the final block(s): the nonce has a fixed width and
// is placed so that the digits that change all sit in the first block hashed
// per attempt, which for the request header is also the last one (the short
// fixed tail and the SHA-256 padding fit after them). Sixteen nonces, which
// differ only in their last two digits, are hashed per step by one of the
// kernels of pow_kernels.h, which also give the midstate.

#include "internal/nostr/pow.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/nostr/hex.h"
#include "internal/nostr/pow_kernels.h"

namespace larkpost::nostr {

namespace {

// The nonce ends in kStepDigits that count the steps of a unit of work and
// kLaneDigits that tell the candidates of one step apart ("00" to "15").
constexpr size_t kStepDigits = 7;
constexpr size_t kLaneDigits = 2;
// Digits that change within a unit: 10^7 steps of 16 candidates, a few
// seconds on one core, before a worker takes the next unit.
constexpr size_t kLowDigits = kStepDigits + kLaneDigits;
// Digits fixed per unit, led by "1" so the number has no leading zero; more
// are added where needed to align the low digits with the last block.
constexpr size_t kMinFixedDigits = 5;
// How often, in steps, a worker looks at the stop flag and the context
// (4096 candidates).
constexpr uint64_t kCheckEvery = 256;

struct Layout {
    std::string prefix;  // serialisation up to the nonce text
    std::string suffix;  // serialisation after it
    size_t fixed_digits = 0;
    size_t tail_start = 0;   // first byte hashed per attempt (block-aligned)
    size_t tail_blocks = 0;  // compressions per attempt
    uint64_t units = 0;      // work units of 10^kStepDigits steps each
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
        // The kernels vary words of the first block hashed per attempt only.
        if (p + k + kLowDigits > tail_start + 64) continue;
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

// Whether lane's digest (state words h[0..7][lane]) starts with `difficulty` zero bits.
bool meetsDifficulty(const uint32_t (*h)[kPowLanes], unsigned lane, int difficulty)
{
    int i = 0;
    for (; difficulty >= 32; difficulty -= 32, ++i) {
        if (h[i][lane] != 0) return false;
    }
    return difficulty == 0 || (h[i][lane] >> (32 - difficulty)) == 0;
}

uint32_t bigEndianWord(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Search {
    const Layout& lay;
    int difficulty;
    const base::Ctx& ctx;
    const PowKernel& kernel;

    alignas(64) std::atomic<uint64_t> next_unit{0};
    alignas(64) std::atomic<bool> stop{false};
    std::atomic<uint64_t> attempts{0};

    std::mutex mu;
    bool found = false;
    std::string nonce;

    void run()
    {
        const uint32_t first_mask = difficulty >= 32 ? 0xffffffffu : ~(0xffffffffu >> difficulty);
        const size_t low_at = lay.prefix.size() + lay.fixed_digits;  // offset of the low digits in the message
        const size_t off = low_at - lay.tail_start;                  // ... in the first block hashed per attempt
        std::vector<unsigned char> tail(lay.tail_blocks * 64);
        // Blocks after the first are the same in every lane; only the
        // chaining state differs.
        std::vector<PowBlocks> later(lay.tail_blocks - 1);
        PowBlocks first;
        first.var_first = static_cast<unsigned>(off / 4);
        // What lane l's two digits add to the words that hold them: the
        // digit bytes are '0' in the common words, and '0' + d never carries.
        uint32_t lane_add[3][kPowLanes] = {};
        for (unsigned lane = 0; lane < kPowLanes; ++lane) {
            const unsigned digit[kLaneDigits] = {lane / 10, lane % 10};
            for (size_t i = 0; i < kLaneDigits; ++i) {
                const size_t at = off + kStepDigits + i;
                lane_add[at / 4 - first.var_first][lane] += digit[i] << (8 * (3 - at % 4));
            }
        }
        alignas(64) uint32_t out[8][kPowLanes];
        alignas(64) uint32_t chained[8][kPowLanes];
        uint64_t done = 0;

        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t unit = next_unit.fetch_add(1, std::memory_order_relaxed);
            if (unit >= lay.units) {
                stop.store(true, std::memory_order_relaxed);
                break;
            }
            const std::string fixed = fixedPart(unit, lay.fixed_digits);
            const std::string msg = lay.prefix + fixed + std::string(kLowDigits, '0') + lay.suffix;

            uint32_t mid[8];
            Sha256Midstate(reinterpret_cast<const unsigned char*>(msg.data()), lay.tail_start / 64, mid);

            std::fill(tail.begin(), tail.end(), 0);
            const size_t rest = msg.size() - lay.tail_start;
            std::memcpy(tail.data(), msg.data() + lay.tail_start, rest);
            tail[rest] = 0x80;
            const uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
            for (int i = 0; i < 8; ++i) tail[tail.size() - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
            for (size_t i = 0; i < 16; ++i) first.common[i] = bigEndianWord(tail.data() + 4 * i);
            for (size_t j = 0; j < later.size(); ++j) {
                for (size_t i = 0; i < 16; ++i) later[j].common[i] = bigEndianWord(tail.data() + 64 * (j + 1) + 4 * i);
                for (unsigned v = 0; v < 3; ++v) std::fill_n(later[j].var[v], kPowLanes, later[j].common[v]);
            }
            unsigned char* const digits = tail.data() + off;

            for (;;) {
                for (unsigned v = 0; v < 3; ++v) {
                    const uint32_t base = first.common[first.var_first + v];
                    for (unsigned lane = 0; lane < kPowLanes; ++lane) first.var[v][lane] = base + lane_add[v][lane];
                }
                kernel.compress(mid, nullptr, first, out);
                for (const PowBlocks& blocks : later) {
                    std::memcpy(chained, out, sizeof out);
                    kernel.compress(mid, chained, blocks, out);
                }
                done += kPowLanes;
                unsigned hit = kPowLanes;
                for (unsigned lane = 0; lane < kPowLanes && hit == kPowLanes; ++lane) {
                    if ((out[0][lane] & first_mask) == 0 && meetsDifficulty(out, lane, difficulty)) hit = lane;
                }
                if (hit < kPowLanes) {
                    std::lock_guard lock{mu};
                    if (!found) {
                        found = true;
                        nonce = fixed + std::string(reinterpret_cast<const char*>(digits), kStepDigits) +
                                static_cast<char>('0' + hit / 10) + static_cast<char>('0' + hit % 10);
                    }
                    stop.store(true, std::memory_order_relaxed);
                    break;
                }
                if (done % (kCheckEvery * kPowLanes) == 0) {
                    if (stop.load(std::memory_order_relaxed)) break;
                    if (ctx->Done()) {
                        stop.store(true, std::memory_order_relaxed);
                        break;
                    }
                }
                // Odometer step; a carry out of the first digit ends the unit.
                size_t k = kStepDigits;
                while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
                if (k == 0) break;
                ++digits[k - 1];
                for (unsigned v = 0; v < 3; ++v) {
                    first.common[first.var_first + v] = bigEndianWord(tail.data() + 4 * (first.var_first + v));
                }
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

base::Result<std::string> MineNonce(const base::Ctx& ctx, Event& ev, int difficulty, unsigned threads, PowStats* stats,
                                    std::string_view kernel)
{
    if (kernel.empty()) return MineNonceWith(BestPowKernel(), ctx, ev, difficulty, threads, stats);
    const PowKernel* named = FindPowKernel(kernel);
    if (named == nullptr) {
        return base::Fail(base::ErrorKind::Invalid,
                          "nip13: LARKPOST_POW_KERNEL names no kernel: " + std::string{kernel});
    }
    return MineNonceWith(*named, ctx, ev, difficulty, threads, stats);
}

base::Result<std::string> MineNonceWith(const PowKernel& kernel, const base::Ctx& ctx, Event& ev, int difficulty,
                                        unsigned threads, PowStats* stats)
{
    if (!kernel.supported()) {
        return base::Fail(base::ErrorKind::Invalid,
                          "nip13: this CPU lacks the instructions of the " + std::string(kernel.name) + " kernel");
    }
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
    Search search{lay, difficulty, ctx, kernel};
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
        stats->kernel = kernel.name;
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
