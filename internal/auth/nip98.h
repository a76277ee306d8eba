// The "Authorization" header of every signed request: a NIP-98 (kind 27235)
// event bound to the URL, the method, a fresh nonce and the body's SHA-256,
// with NIP-13 proof of work when the service asks for it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nostr/event.h"
#include "internal/nostr/keys.h"

namespace larkpost::auth {

inline constexpr int kHTTPAuthKind = 27235;

// Returns "Nostr " + base64(event JSON). Tags, in order: ["u", url],
// ["method", upper-cased method], ["n", 16 hex digits of fresh randomness],
// ["payload", hex SHA-256 of body] when body is not empty, and the NIP-13
// nonce tag last when difficulty > 0, mined with the kernel pow_kernel names
// (nostr::MineNonce; empty for the fastest). ctx only bounds the
// proof-of-work search. Errors: the random source failing (kind Crypto,
// "nip98: the request nonce: random: ..."); the search (ctx ended, the
// kernel) and signing pass up unchanged.
[[nodiscard]] base::Result<std::string> Header(const base::Ctx& ctx, const nostr::Keypair& key, std::string_view method,
                                               std::string_view url, int difficulty, std::string_view body,
                                               std::string_view pow_kernel = {});

// The pieces Header is built from, for services whose header differs in its
// tag values (another URL form, the method as given) but not in its shape.
//
// The unsigned event: kind 27235, the given pubkey, created_at now, empty
// content, and the tags ["u", url], ["method", method exactly as given],
// ["n", 16 hex digits of fresh randomness], then ["payload", hex SHA-256 of
// body] when body is not empty. Fails only when the random source does, as
// Header says.
[[nodiscard]] base::Result<nostr::Event> NewEvent(std::string pubkey, std::string_view url, std::string_view method,
                                                  std::string_view body);
// Signs ev with sk and returns "Nostr " + standard base64 (padded) of its
// JSON. Signing errors pass up unchanged.
[[nodiscard]] base::Result<std::string> SignedHeader(nostr::Event ev, const nostr::SecretKey& sk);

}  // namespace larkpost::auth
