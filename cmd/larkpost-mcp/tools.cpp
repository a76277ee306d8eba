#include "cmd/larkpost-mcp/tools.h"

#include <string>
#include <utility>

#include "cmd/larkpost-mcp/handlers.h"
#include "cmd/larkpost-mcp/inputs.h"
#include "cmd/larkpost-mcp/program.h"

namespace larkpost::cmd {

mcp::CallToolResult text(const json::Value& value, const std::string& note)
{
    std::string out = json::Pretty(value);
    if (!note.empty()) out += "\n\n" + note;
    return mcp::CallToolResult{{std::move(out)}, false};
}

mcp::CallToolResult fail(const base::Error& err)
{
    if (client::IsWaitTimeout(err)) {
        return mcp::CallToolResult{{"no matching email arrived before the timeout; it may still come. Call again with "
                                    "the same 'after' cursor to keep waiting"},
                                   true};
    }
    return mcp::CallToolResult{{err.message()}, true};
}

namespace {

const json::Value kReadOnly = json::Value{{"readOnlyHint", true}};

// Binds a handler of the form (ServerState&, ctx, request, input) to the server.
template <class In>
void add(mcp::Server& server, const std::shared_ptr<ServerState>& s, const char* name, std::string description,
         bool read_only, mcp::CallToolResult (*handler)(ServerState&, const base::Ctx&, const mcp::CallRequest&, const In&))
{
    server.AddTypedTool<In>(name, std::move(description), read_only ? kReadOnly : json::Value(nullptr),
                            [s, handler](const base::Ctx& ctx, const mcp::CallRequest& req, const In& in) {
                                return handler(*s, ctx, req, in);
                            });
}

}  // namespace

std::unique_ptr<mcp::Server> newServer(const std::shared_ptr<ServerState>& s)
{
    mcp::ServerOptions opts;
    opts.info = {kServerName, kServerTitle, kVersion};
    opts.instructions = kInstructions;
    auto server = std::make_unique<mcp::Server>(opts);
    mcp::Server& sv = *server;

    add<Empty>(sv, s, "whoami",
               "Your mailbox addresses (created automatically on first use) and whether sending is enabled.", true,
               whoami);
    add<AliasIn>(sv, s, "create_alias",
                 "Create a disposable address that delivers into your mailbox and expires. Use one per signup; set "
                 "allow_from to the service's domain so nothing else can reach it. Returns a cursor for wait_for_code.",
                 false, createAlias);
    add<ListIn>(sv, s, "list_emails", "List received emails, newest first, with extracted codes and sender verification.",
                true, list);
    add<ReadIn>(sv, s, "read_email",
                "Read one email: text body, links (verify/confirm links flagged as action), codes, SPF/DKIM result and "
                "safety warnings.",
                true, read);
    add<WaitIn>(sv, s, "wait_for_email",
                "Block until a matching email arrives (default " + std::to_string(kDefaultWaitSeconds) +
                    " s) and return it. Filters: from, to, subject.",
                true, waitEmail);
    add<WaitIn>(sv, s, "wait_for_code",
                "Block until an email containing a one-time code arrives and return the code. Use the cursor from "
                "create_alias as 'after' so a code that arrives quickly is not missed.",
                true, waitCode);
    add<SendIn>(sv, s, "send_email",
                "Send a plain-text email from your primary address. Recipients who never wrote to you cost sats: the "
                "first call answers PAYMENT REQUIRED with a Lightning invoice; after it is paid, call again with the "
                "same arguments plus payment_id. Per recipient: ok=true delivered; queued=true the receiving server "
                "asked to retry later and larkpost retries automatically for ~2 days (do not resend); ok=false without "
                "queued is a permanent failure. Daily recipient quota applies; too many bounces suspend sending. Only "
                "send what your principal asked for.",
                false, send);
    add<Empty>(sv, s, "outbox",
               "Sent emails still waiting for a retry (recipient server said 'try later'), plus your bounce count. Final "
               "failures arrive in your inbox as 'Undeliverable: ...'.",
               true, outbox);
    add<InvoiceIn>(sv, s, "invoice_status", "Check whether a payment request (payment_id) has been paid.", true, invoice);
    add<Empty>(sv, s, "storage_plan", "How long your mail is kept and the prices of longer storage tiers.", true,
               storagePlan);
    add<StorageIn>(sv, s, "buy_storage",
                   "Keep mail longer than 7 days. Answers with a Lightning invoice first; after it is paid, call again "
                   "with payment_id.",
                   false, buyStorage);
    add<DeleteIn>(sv, s, "delete_email", "Delete an email from your mailbox.", false, del);
    add<LightningIn>(sv, s, "set_lightning_address",
                     "Optional. Make your mailbox addresses (name@domain, npub@domain) also work as Lightning addresses that "
                     "forward to a Lightning address you already have (any wallet). larkpost only relays the lookup; payments "
                     "go straight to your wallet. Empty address turns it off.",
                     false, setLightning);
    const std::string wallet_setup_desc =
        "Optional convenience: only if you have NO Lightning wallet. Sets up a small built-in ecash wallet on the same "
        "key: your Lightning address becomes <npub>@" +
        zapdockDefaultHost() +
        " (payments locked to your key at the Minibits Cashu mint). Spending is capped (default 100 sats per payment, "
        "1000 per day). The mint is custodial and in beta: small amounts only. Skip this if you already have a wallet.";
    add<WalletSetupIn>(sv, s, "wallet_setup", wallet_setup_desc.c_str(), false, walletSetup);
    add<Empty>(sv, s, "wallet_balance", "Built-in wallet (optional): collect incoming payments and show the balance.",
               true, walletBalance);
    add<PayIn>(sv, s, "pay_invoice",
               "Built-in wallet (optional): pay a Lightning invoice, within the spending limits. Paying is spending "
               "money: only pay what your principal allows. When set up, send_email pays larkpost's own invoices with "
               "it automatically (within limits). A payment above your principal's approval threshold waits for their "
               "answer, which your host asks them for; it is refused when they decline or your host cannot ask.",
               false, payInvoice);
    return server;
}

}  // namespace larkpost::cmd
