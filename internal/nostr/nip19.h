// NIP-19 bare keys: "nsec" and "npub" bech32 text around 32 key bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/nostr/keys.h"

namespace larkpost::nostr {

std::string EncodeNsec(const SecretKey& sk);
std::string EncodeNpub(std::span<const uint8_t, 32> pubkey);
// pubkey_hex: 64 hex digits (x-only key).
[[nodiscard]] base::Result<std::string> EncodeNpub(std::string_view pubkey_hex);

// Errors (ErrorKind::Decode): any bech32 failure, a human-readable part other
// than the expected one, a payload other than 32 bytes.
[[nodiscard]] base::Result<SecretKey> DecodeNsec(std::string_view text);
[[nodiscard]] base::Result<std::array<uint8_t, 32>> DecodeNpub(std::string_view text);

}  // namespace larkpost::nostr
