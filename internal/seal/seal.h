// Opening the sealed header and body fields of received mail: text of the
// form "v1:" <sealer's x-only public key, 64 hex> ":" <standard base64 of a
// 24-byte nonce followed by an XChaCha20-Poly1305 ciphertext and tag>, keyed
// with the NIP-44 version 2 conversation key between the mailbox key and the
// sealer's key.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/nostr/keys.h"

namespace larkpost::seal {

// Associated data of every seal. The sealing side (the mail service, and the
// sandbox that stands in for it) authenticates exactly these 15 bytes, so a
// ciphertext made for another purpose with the same key never opens here.
inline constexpr std::string_view kLabel = "larkpost-seal-1";
static_assert(kLabel.size() == 15);

// The plaintext of one sealed text, opened with the mailbox's secret key
// (64 hex digits). Errors:
//   - "seal: malformed ciphertext" (ErrorKind::Decode) when the text is not
//     "v1:", a 64-character key part, ":" and base64 of at least 24 bytes;
//   - the secret key's or the conversation key's own error, unchanged, when
//     either key is not valid;
//   - "seal: message authentication failed" (ErrorKind::Crypto) when the
//     cipher rejects the text: wrong key, altered bytes, another label, or
//     too short to hold the tag.
[[nodiscard]] base::Result<std::string> Open(std::string_view secret_hex, std::string_view sealed);
// The same with the key already decoded.
[[nodiscard]] base::Result<std::string> Open(const nostr::SecretKey& sk, std::string_view sealed);

}  // namespace larkpost::seal
