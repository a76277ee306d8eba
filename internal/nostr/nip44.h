// NIP-44 version 2 conversation key: the symmetric key two Nostr keys share.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/nostr/keys.h"

namespace larkpost::nostr {

// HKDF-extract(salt "nip44-v2", x-coordinate of sk * P), where P is the point
// with even y for the x-only key pubkey_hex (64 hex digits). The result is
// symmetric: ConversationKey(a, pub(b)) == ConversationKey(b, pub(a)).
// Errors: pubkey_hex not 64 hex digits (ErrorKind::Decode), not the x of a
// curve point, or an invalid secret key (ErrorKind::Crypto).
[[nodiscard]] base::Result<std::array<uint8_t, 32>> ConversationKey(const SecretKey& sk, std::string_view pubkey_hex);

}  // namespace larkpost::nostr
