// The sixteen tool handlers. Each receives the call's context, the request and
// its decoded input, and answers through text or fail.
#pragma once

#include <string>
#include <utility>

#include "cmd/larkpost-mcp/inputs.h"
#include "cmd/larkpost-mcp/tools.h"

namespace larkpost::cmd {

using Req = mcp::CallRequest;
using Out = mcp::CallToolResult;
using base::Ctx;

// The agent's mailbox, created on first use and then cached for the process.
// A creation that takes long reports progress on req (when not null).
[[nodiscard]] base::Result<client::Mailbox> mailbox(ServerState& s, const Ctx& ctx, const Req* req);

Out whoami(ServerState&, const Ctx&, const Req&, const Empty&);
Out createAlias(ServerState&, const Ctx&, const Req&, const AliasIn&);
Out list(ServerState&, const Ctx&, const Req&, const ListIn&);
Out read(ServerState&, const Ctx&, const Req&, const ReadIn&);
Out del(ServerState&, const Ctx&, const Req&, const DeleteIn&);
Out waitEmail(ServerState&, const Ctx&, const Req&, const WaitIn&);
Out waitCode(ServerState&, const Ctx&, const Req&, const WaitIn&);
Out send(ServerState&, const Ctx&, const Req&, const SendIn&);
Out outbox(ServerState&, const Ctx&, const Req&, const Empty&);
Out invoice(ServerState&, const Ctx&, const Req&, const InvoiceIn&);
Out storagePlan(ServerState&, const Ctx&, const Req&, const Empty&);
Out buyStorage(ServerState&, const Ctx&, const Req&, const StorageIn&);
Out setLightning(ServerState&, const Ctx&, const Req&, const LightningIn&);
Out walletSetup(ServerState&, const Ctx&, const Req&, const WalletSetupIn&);
Out walletBalance(ServerState&, const Ctx&, const Req&, const Empty&);
Out payInvoice(ServerState&, const Ctx&, const Req&, const PayIn&);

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
// Pays a payment demand from the built-in wallet; one above the principal's
// threshold is put to him through req's client first, with purpose saying
// what it pays for.
AutoPaid autoPay(ServerState& s, const Ctx& ctx, const Req& req, std::string purpose, const base::Error& err);

// Host of the Lightning-address service's default URL.
std::string zapdockDefaultHost();

}  // namespace larkpost::cmd
