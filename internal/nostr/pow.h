// NIP-13 proof of work: a "nonce" tag whose value makes the event id start
// with a given number of zero bits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nostr/event.h"

namespace larkpost::nostr {

// Number of leading zero bits of a 32-byte id (0 to 256).
int LeadingZeroBits(const std::array<uint8_t, 32>& id);

// What a search did, for benchmarks and tests.
struct PowStats {
    uint64_t attempts = 0;       // ids computed, over all threads
    unsigned threads = 0;        // worker threads used
    int blocks_per_attempt = 0;  // SHA-256 compressions per id
    std::string_view kernel;     // the compression kernel used (pow_kernels.h)
};

// Searches for a nonce that gives ev at least `difficulty` (1 to 256) leading
// zero bits, appends ["nonce", <decimal>, <difficulty>] as the last tag, sets
// ev.id (ev is not signed) and returns the nonce text. All other fields stay
// as they are. Runs on `threads` threads (0: one per hardware thread), all of
// which stop as soon as one finds a nonce or ctx ends; then ctx's error is
// returned and ev is left unchanged. The compression kernel is the one
// `kernel` names (the LARKPOST_POW_KERNEL setting: an Invalid error if it
// names none, or one the CPU cannot run), or when it is empty the fastest
// the CPU supports.
[[nodiscard]] base::Result<std::string> MineNonce(const base::Ctx& ctx, Event& ev, int difficulty, unsigned threads = 0,
                                                  PowStats* stats = nullptr, std::string_view kernel = {});

struct PowKernel;

// MineNonce with a given kernel (Invalid if the CPU cannot run it). With one
// thread every kernel finds the same nonce: all try the same sixteen
// candidates per step and keep the first that passes.
[[nodiscard]] base::Result<std::string> MineNonceWith(const PowKernel& kernel, const base::Ctx& ctx, Event& ev,
                                                      int difficulty, unsigned threads = 0, PowStats* stats = nullptr);

}  // namespace larkpost::nostr
