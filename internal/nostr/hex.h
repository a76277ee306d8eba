// Lower-case hexadecimal, the form every Nostr key, id and signature takes on
// the wire.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkpost::nostr {

std::string HexEncode(std::span<const uint8_t> bytes);

// Accepts both letter cases. Fails (ErrorKind::Decode) on an odd length or a
// character that is not a hex digit, naming the character and its offset.
[[nodiscard]] base::Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// Decodes exactly out.size() bytes; any other length is an error.
[[nodiscard]] base::Status HexDecodeInto(std::string_view text, std::span<uint8_t> out);

}  // namespace larkpost::nostr
