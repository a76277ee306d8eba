#include <string_view>

#include "client/wallet/service.h"
#include "internal/http/url.h"
#include "cmd/larkpost-mcp/approval.h"
#include "cmd/larkpost-mcp/handlers.h"
#include "cmd/larkpost-mcp/progress.h"
#include "internal/base/strings.h"

namespace larkpost::cmd {

namespace {

// The refusal of a wallet without a file, as opposed to one whose file
// cannot be read or parsed.
bool notSetUp(const base::Error& err)
{
    return err.kind() == base::ErrorKind::NotFound && err.message() == cashu::wallet::kNotSetUp;
}

constexpr std::string_view kDoNotPayAgain =
    "Do not pay this invoice another way; call wallet_balance later, which settles the payment from the mint's "
    "records.";

}  // namespace

std::string zapdockDefaultHost() { return http::URLHost(client::wallet::kDefaultZapdockURL); }

AutoPaid autoPay(ServerState& s, const Ctx& ctx, const Req& req, std::string purpose, const base::Error& err)
{
    auto demand = client::AsPaymentRequired(err);
    if (!demand || !s.wallet->Current().AutoPay) return {};
    // Only a wallet that was never set up stays silent: one whose file
    // cannot be read is a wallet that could not pay, and the agent must
    // hear why.
    if (auto w = s.wallet->Open(); !w) {
        if (notSetUp(w.error())) return {};
        return {.note = "built-in wallet could not pay: " + w.error().message()};
    }
    if (demand->PriceSats <= 0) return {};
    auto paid = s.wallet->PayExact(ctx, demand->Bolt11, static_cast<uint64_t>(demand->PriceSats),
                                   AskPrincipal(req, std::move(purpose), s.approval_timeout));
    if (!paid) {
        if (cashu::wallet::AsUnrecordedPayment(paid.error())) {
            // Paid, or maybe: the service decides whether to send.
            return {.payment_id = demand->PaymentID,
                    .note = "built-in wallet: " + paid.error().message() + ". " + std::string{kDoNotPayAgain},
                    .in_flight = true};
        }
        return {.note = "built-in wallet could not pay: " + paid.error().message()};
    }
    if (!paid->Paid) {
        // UNPAID is the mint's word that the invoice was not paid; any other
        // state leaves the payment open.
        if (cashu::wallet::ParseQuoteState(paid->State) == cashu::wallet::QuoteState::Unpaid) return {.note = "built-in wallet payment is " + paid->State};
        return {.note = "built-in wallet payment is " + paid->State, .in_flight = true};
    }
    return {.payment_id = demand->PaymentID,
            .note = "paid " + std::to_string(paid->Amount) + " sats (+" + std::to_string(paid->Fee) +
                    " fee) from the built-in wallet; balance " + std::to_string(paid->Balance) + " sats"};
}

Out setLightning(ServerState& s, const Ctx& ctx, const Req& req, const LightningIn& in)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    const std::string address = base::TrimSpace(in.Address);
    // The mailbox cached at first use is kept as it is.
    auto updated = s.c->SetLightning(ctx, address);
    if (!updated) return fail(updated.error());
    return text(*updated);
}

Out walletSetup(ServerState& s, const Ctx& ctx, const Req& req, const WalletSetupIn& in)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    auto out = s.wallet->Setup(ctx, *s.c, in.Forward.value_or(true));
    if (!out) return fail(out.error());
    return text(*out);
}

Out walletBalance(ServerState& s, const Ctx& ctx, const Req& req, const Empty&)
{
    // Settling and collecting wait on the mint, which may be slow.
    ProgressTicker ticker{&req, std::nullopt, "collecting incoming payments", /*at_start=*/false};
    auto out = s.wallet->Balance(ctx);
    if (!out) return fail(out.error());
    return text(*out);
}

Out payInvoice(ServerState& s, const Ctx& ctx, const Req& req, const PayIn& in)
{
    // A melt may take minutes while the payment finds its route.
    ProgressTicker ticker{&req, std::nullopt, "paying the invoice", /*at_start=*/false};
    auto out = s.wallet->PayInvoice(ctx, base::TrimSpace(in.Bolt11),
                                    AskPrincipal(req, "pay_invoice, which the agent called to pay this invoice",
                                                 s.approval_timeout));
    if (!out) {
        if (cashu::wallet::AsUnrecordedPayment(out.error())) {
            return fail(base::Error::WithCause(out.error().kind(),
                                               out.error().message() + ". " + std::string{kDoNotPayAgain},
                                               out.error()));
        }
        return fail(out.error());
    }
    Out result = text(*out);
    // Pending or not made: the agent sees the state and the quote.
    result.is_error = !out->Paid;
    return result;
}

}  // namespace larkpost::cmd
