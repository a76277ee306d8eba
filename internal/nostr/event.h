// NIP-01 events: canonical serialisation, id, BIP-340 signature, wire JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/nostr/keys.h"

namespace larkpost::nostr {

struct Event {
    int kind = 0;
    std::string pubkey;  // 64 lower-case hex digits (x-only)
    int64_t created_at = 0;
    std::vector<std::vector<std::string>> tags;
    std::string content;
    std::string id;   // 64 lower-case hex digits
    std::string sig;  // 128 lower-case hex digits
};

// [0,pubkey,created_at,kind,tags,content] without white space. Strings are
// escaped as JSON.stringify does (the serialisation relays and nostr-tools
// hash): \" \\ \b \t \n \f \r, \u00XX for other control characters, all else
// verbatim. Invalid UTF-8 becomes U+FFFD, as it does in ToJSON, so the id
// always matches the JSON that is sent.
std::string SerializeForID(const Event& ev);
// SHA-256 of SerializeForID, lower-case hex.
std::string ComputeID(const Event& ev);

// Sets pubkey (when empty), id and sig (BIP-340 over the id with 32 fresh
// auxiliary random bytes). Fails (ErrorKind::Crypto) for an invalid key and
// (ErrorKind::Invalid) when a pubkey is already set and belongs to another key.
[[nodiscard]] base::Status Sign(Event& ev, const SecretKey& sk);

// True when id is the event's id and sig a valid BIP-340 signature of it by pubkey.
bool Verify(const Event& ev);

// Compact JSON with members "kind","id","pubkey","created_at","tags",
// "content","sig". Strings escape \" \\ \n \r \t, other control characters as
// \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029,
// and invalid UTF-8 as \ufffd.
std::string ToJSON(const Event& ev);

}  // namespace larkpost::nostr
