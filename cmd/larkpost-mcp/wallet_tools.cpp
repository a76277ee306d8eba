#include <cstdlib>
#include <cstring>

#include "client/wallet.h"
#include "cmd/larkpost-mcp/handlers.h"
#include "cmd/larkpost-mcp/progress.h"
#include "internal/base/strings.h"

namespace larkpost::cmd {

namespace {

// Automatic payment is on unless the setting is exactly "0".
bool autoPayOff()
{
    const char* v = std::getenv("LARKPOST_AUTOPAY");
    return v != nullptr && std::strcmp(v, "0") == 0;
}

}  // namespace

std::string zapdockDefaultHost() { return client::URLHost(client::kDefaultZapdockURL); }

std::pair<std::string, std::string> autoPay(srv& s, const Ctx& ctx, const base::Error& err)
{
    auto demand = client::AsPaymentRequired(err);
    if (!demand || autoPayOff()) return {"", ""};
    if (!s.c->OpenWallet()) return {"", ""};
    if (demand->PriceSats <= 0) return {"", ""};
    auto paid = s.c->PayExact(ctx, demand->Bolt11, static_cast<uint64_t>(demand->PriceSats));
    if (!paid) return {"", "built-in wallet could not pay: " + paid.error().message()};
    if (!paid->Paid) return {"", "built-in wallet payment is " + paid->State};
    return {demand->PaymentID, "paid " + std::to_string(paid->Amount) + " sats (+" + std::to_string(paid->Fee) +
                                   " fee) from the built-in wallet; balance " + std::to_string(paid->Balance) +
                                   " sats"};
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

Out walletSetup(srv& s, const Ctx& ctx, const Req& req, const walletSetupIn& in)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    auto out = s.c->SetupWallet(ctx, in.Forward.value_or(true));
    if (!out) return fail(out.error());
    return text(*out);
}

Out walletBalance(srv& s, const Ctx& ctx, const Req& req, const empty&)
{
    // Settling and collecting wait on the mint, which may be slow.
    ProgressTicker ticker{&req, std::nullopt, "collecting incoming payments", /*at_start=*/false};
    auto out = s.c->WalletBalance(ctx);
    if (!out) return fail(out.error());
    return text(*out);
}

Out payInvoice(srv& s, const Ctx& ctx, const Req& req, const payIn& in)
{
    // A melt may take minutes while the payment finds its route.
    ProgressTicker ticker{&req, std::nullopt, "paying the invoice", /*at_start=*/false};
    auto out = s.c->PayInvoice(ctx, base::TrimSpace(in.Bolt11));
    if (!out) return fail(out.error());
    Out result = text(*out);
    // Pending or not made: the agent sees the state and the quote.
    result.is_error = !out->Paid;
    return result;
}

}  // namespace larkpost::cmd
