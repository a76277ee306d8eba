// The sixteen tool handlers. Each receives the call's context, the request and
// its decoded input, and answers through text or fail.
#pragma once

#include <string>
#include <utility>

#include "cmd/larkpost-mcp/inputs.h"
#include "cmd/larkpost-mcp/server.h"

namespace larkpost::cmd {

using Req = mcp::CallRequest;
using Out = mcp::CallToolResult;
using base::Ctx;

// The agent's mailbox, created on first use and then cached for the process.
// A creation that takes long reports progress on req (when not null).
[[nodiscard]] base::Result<client::Mailbox> mailbox(srv& s, const Ctx& ctx, const Req* req);

Out whoami(srv&, const Ctx&, const Req&, const empty&);
Out createAlias(srv&, const Ctx&, const Req&, const aliasIn&);
Out list(srv&, const Ctx&, const Req&, const listIn&);
Out read(srv&, const Ctx&, const Req&, const readIn&);
Out del(srv&, const Ctx&, const Req&, const deleteIn&);
Out waitEmail(srv&, const Ctx&, const Req&, const waitIn&);
Out waitCode(srv&, const Ctx&, const Req&, const waitIn&);
Out send(srv&, const Ctx&, const Req&, const sendIn&);
Out outbox(srv&, const Ctx&, const Req&, const empty&);
Out invoice(srv&, const Ctx&, const Req&, const invoiceIn&);
Out storagePlan(srv&, const Ctx&, const Req&, const empty&);
Out buyStorage(srv&, const Ctx&, const Req&, const storageIn&);
Out setLightning(srv&, const Ctx&, const Req&, const lnIn&);
Out walletSetup(srv&, const Ctx&, const Req&, const walletSetupIn&);
Out walletBalance(srv&, const Ctx&, const Req&, const empty&);
Out payInvoice(srv&, const Ctx&, const Req&, const payIn&);

// A payment demand rendered for the agent, when err is one. While the
// built-in wallet's own payment of it may still go through, the text says so
// instead of inviting a payment by other means.
std::optional<Out> paymentRequired(const base::Error& err, bool wallet_paying = false);

// What the automatic payment of a demand came to.
struct AutoPaid {
    std::string payment_id;  // not empty: send again with it
    std::string note;        // for the agent, beside the final answer
    bool in_flight = false;  // the wallet's payment may still go through
};
// Pays a payment demand from the built-in wallet.
AutoPaid autoPay(srv& s, const Ctx& ctx, const base::Error& err);

// Host of the Lightning-address service's default URL.
std::string zapdockDefaultHost();

}  // namespace larkpost::cmd
