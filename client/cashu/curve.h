// Module-internal: the group order n of secp256k1 and the one reduction
// modulo n that NUT-13 blinding factors need. Everything else on the curve is
// libsecp256k1's, through nostr::Secp().
#pragma once

#include <array>
#include <cstdint>

namespace larkpost::cashu {

// n, 32 bytes big-endian.
const std::array<uint8_t, 32>& curveOrder();

// v mod n for a 256-bit big-endian v.
std::array<uint8_t, 32> reduceModN(const std::array<uint8_t, 32>& v);

}  // namespace larkpost::cashu
