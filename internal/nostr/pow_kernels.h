// SHA-256 compression of sixteen last blocks at once, for the NIP-13 miner.
// The candidates of one step share the midstate and every message word
// except the few that hold the nonce digits; the kernels keep as many of
// them in flight as the CPU can overlap (several SHA-NI streams, or one
// message per 32-bit lane of an AVX2 / AVX-512 register). No library we
// link has a multi-buffer interface, or exposes the compression function at
// all, so these are ours; the portable kernel is the same rounds in plain
// integers, one message after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace larkpost::nostr {

inline constexpr unsigned kPowLanes = 16;

// Sixteen 64-byte blocks as big-endian message words in host order: all
// equal to `common` except words var_first .. var_first + 2, which are
// var[i][lane] in lane `lane`.
struct PowBlocks {
    uint32_t common[16] = {};
    unsigned var_first = 0;  // 0 to 13
    alignas(64) uint32_t var[3][kPowLanes] = {};
};

// out[i][lane] = word i of the SHA-256 chaining state after compressing
// lane's block, starting from `mid` (the same state in every lane) or, when
// lane_in is not null, from lane_in[i][lane].
using PowCompressFn = void (*)(const uint32_t mid[8], const uint32_t (*lane_in)[kPowLanes], const PowBlocks& blocks,
                               uint32_t (*out)[kPowLanes]);

struct PowKernel {
    std::string_view name;
    unsigned streams;  // messages in flight per call of the inner loop
    bool (*supported)();
    PowCompressFn compress;
};

// Every kernel built into this binary, fastest first on the CPUs measured;
// the last one ("portable") runs everywhere.
std::span<const PowKernel> PowKernels();

// The kernel called `name`, or null when there is none by that name.
const PowKernel* FindPowKernel(std::string_view name);

// The first supported kernel of PowKernels().
const PowKernel& BestPowKernel();

// The SHA-256 chaining state after the `blocks` 64-byte blocks at data
// (no padding added): the midstate the kernels start from. Portable code;
// the miner needs it once per unit of work, so its speed does not matter.
void Sha256Midstate(const unsigned char* data, size_t blocks, uint32_t state[8]);

}  // namespace larkpost::nostr
