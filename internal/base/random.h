// Random bytes for keys, nonces and signing randomness, straight from the
// kernel's CSPRNG (getrandom(2)). No user-space generator sits in between:
// there is nothing to seed, to reseed after fork or to initialise on the
// start-up path, and no crypto library has to be loaded for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace larkpost::base {

// Fills every byte of out. Blocks only until the kernel's pool has been
// initialised once after boot. Interrupted and short reads are continued;
// any other failure of the source is an error of kind Crypto, "random: the
// kernel's random source failed: <reason>", and out must then not be used
// (its bytes may be partly filled). Thread-safe.
[[nodiscard]] Status RandomBytes(std::span<uint8_t> out);

// Test hook: the source RandomBytes reads, with getrandom(2)'s contract
// (bytes written, or -1 and errno). nullptr (the default) is getrandom.
// Set it only while no other thread draws random bytes.
using RandomSource = ssize_t (*)(void* buf, size_t len);
void SetRandomSourceForTesting(RandomSource source);

}  // namespace larkpost::base
