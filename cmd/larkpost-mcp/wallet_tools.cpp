#include "cmd/larkpost-mcp/handlers.h"
#include "internal/base/strings.h"

namespace larkpost::cmd {

namespace {

// The Lightning-address service's default origin (LARKPOST_ZAPDOCK_URL
// overrides it where the wallet is used).
constexpr const char* kZapdockDefaultHost = "zapdock.example";

Out notAvailable(const char* tool)
{
    return mcp::CallToolResult{{std::string(tool) + " is not available yet in this build"}, true};
}

}  // namespace

std::string zapdockDefaultHost() { return kZapdockDefaultHost; }

json::Value walletEntry()
{
    return json::Value("not set up (optional; only needed if you have no Lightning wallet: wallet_setup)");
}

std::pair<std::string, std::string> autoPay(srv&, const Ctx&, const base::Error&)
{
    // No built-in wallet in this build: never tries.
    return {"", ""};
}

Out setLightning(srv& s, const Ctx& ctx, const Req& req, const lnIn& in)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    const std::string address = base::TrimSpace(in.Address);
    // The mailbox cached at first use is kept as it is.
    auto updated = s.c->SetLightning(ctx, address);
    if (!updated) return fail(updated.error());
    return text(*updated);
}

Out walletSetup(srv&, const Ctx&, const Req&, const walletSetupIn&) { return notAvailable("wallet_setup"); }

Out walletBalance(srv&, const Ctx&, const Req&, const empty&) { return notAvailable("wallet_balance"); }

Out payInvoice(srv&, const Ctx&, const Req&, const payIn&) { return notAvailable("pay_invoice"); }

}  // namespace larkpost::cmd
