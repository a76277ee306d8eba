// One request to a wallet service (mint or Zapdock), read the way both want
// it: whatever the status, the answer's body as far as the client's cap
// allowed. Which statuses are refusals and how a body reads is the caller's
// business.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/client.h"

namespace larkpost::cashu {

struct Answer {
    long status = 0;
    // The body as read: cut at the client's cap, or short when the connection
    // was lost after the header. A cut JSON answer fails to decode later,
    // which is the error the caller reports.
    std::string body;
};

// Transport errors (time-out and cancellation included) pass up unchanged.
[[nodiscard]] base::Result<Answer> Exchange(const http::Client& client, const base::Ctx& ctx,
                                            const http::Request& req);

// How much of a service's text an error message quotes.
inline constexpr size_t kMaxQuoted = 200;

// What an error may quote of a service's text. A service can echo our
// request back (a mint that quotes the swap it refuses hands us our own
// unspent proofs), and the error ends up in a tool result, so the text is
// cut down to something short and harmless: every run of 24 or more hex
// digits (proof secrets, C and B_ values, keys; a keyset id has 16) becomes
// "[hex]", control characters and anything outside printable ASCII become
// "?", runs of white space one space, and the result is trimmed and cut to
// max bytes with "..." after a cut.
std::string Quotable(std::string_view text, size_t max = kMaxQuoted);

}  // namespace larkpost::cashu
