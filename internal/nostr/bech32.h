// Bech32 (BIP-173), the checksummed base-32 text NIP-19 wraps keys in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkpost::nostr {

struct Bech32Text {
    std::string hrp;              // lower-case
    std::vector<uint8_t> values;  // 5-bit values, checksum removed
};

// BIP-173's limit on the whole string.
inline constexpr size_t kBech32MaxLength = 90;

// Lower-case bech32 of hrp (printable ASCII, lower-case) and 5-bit values.
std::string Bech32Encode(std::string_view hrp, std::span<const uint8_t> values);

// Decodes and verifies a bech32 string. Errors (ErrorKind::Decode): too long,
// characters outside ASCII 33..126, mixed case, no separator, empty
// human-readable part, data part shorter than the checksum, a character
// outside the bech32 alphabet, bad checksum.
[[nodiscard]] base::Result<Bech32Text> Bech32Decode(std::string_view text, size_t max_length = kBech32MaxLength);

// Regroups bits (8 -> 5 with padding to encode, 5 -> 8 without to decode).
// Without padding, leftover bits must be fewer than `from` and all zero.
[[nodiscard]] base::Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> in, int from, int to, bool pad);

}  // namespace larkpost::nostr
