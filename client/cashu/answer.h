// One request to a wallet service (mint or Zapdock), read the way both want
// it: whatever the status, the answer's body as far as the client's cap
// allowed. Which statuses are refusals and how a body reads is the caller's
// business.
#pragma once

#include <string>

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

}  // namespace larkpost::cashu
