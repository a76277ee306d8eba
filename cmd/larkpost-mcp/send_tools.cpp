#include "cmd/larkpost-mcp/approval.h"
#include "cmd/larkpost-mcp/handlers.h"
#include "cmd/larkpost-mcp/progress.h"

namespace larkpost::cmd {

std::optional<Out> paymentRequired(const base::Error& err, bool wallet_paying)
{
    auto pr = client::AsPaymentRequired(err);
    if (!pr) return std::nullopt;
    const std::string head = "PAYMENT REQUIRED: " + std::to_string(pr->PriceSats) + " sats. ";
    // A second payment of one invoice is money lost: while the wallet's
    // own may still go through, nothing may invite another.
    Out out = text(*pr, wallet_paying
                            ? head + "The built-in wallet's payment of this invoice is still in flight: do not pay it "
                                     "by other means, or it may be paid twice. Call wallet_balance later to settle it; "
                                     "once the invoice is paid, call the same tool again with the same arguments plus "
                                     "payment_id."
                            : head + "This is spending money: get your principal's approval (or use your own wallet "
                                     "if you are allowed to pay). Pay bolt11 with any Lightning wallet you already "
                                     "use, then call the same tool again with the same arguments plus payment_id. If "
                                     "you have no Lightning wallet, the optional built-in one (wallet_setup) can pay "
                                     "it. Nothing is charged until you pay; there is no balance.");
    out.is_error = true;
    return out;
}

Out send(ServerState& s, const Ctx& ctx, const Req& call, const SendIn& in)
{
    if (auto box = mailbox(s, ctx, &call); !box) return fail(box.error());
    client::SendRequest req = in;
    auto outcome = s.c->Send(ctx, req);

    std::string note;
    bool wallet_paying = false;
    if (outcome.error) {
        // Paying may wait minutes on the mint.
        ProgressTicker ticker{&call, std::nullopt, "paying from the built-in wallet", /*at_start=*/false};
        AutoPaid paid = autoPay(s, ctx, call, SendPurpose(req.To, req.Subject), *outcome.error);
        note = std::move(paid.note);
        wallet_paying = paid.in_flight;
        if (!paid.payment_id.empty()) {
            req.PaymentID = paid.payment_id;
            outcome = s.c->Send(ctx, req);
        }
    }
    if (outcome.error) {
        if (auto demand = paymentRequired(*outcome.error, wallet_paying)) {
            if (!note.empty()) demand->texts.push_back(note);
            return *demand;
        }
        if (outcome.result.MessageID.empty()) return fail(*outcome.error);
    }
    Out out = text(outcome.result, note);
    // A partly failed send still shows what was delivered.
    out.is_error = outcome.error.has_value();
    return out;
}

Out outbox(ServerState& s, const Ctx& ctx, const Req& req, const Empty&)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    auto out = s.c->Outbox(ctx);
    if (!out) return fail(out.error());
    return text(*out);
}

Out invoice(ServerState& s, const Ctx& ctx, const Req&, const InvoiceIn& in)
{
    auto out = s.c->InvoiceStatus(ctx, in.ID);
    if (!out) return fail(out.error());
    return text(*out);
}

Out storagePlan(ServerState& s, const Ctx& ctx, const Req& req, const Empty&)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    auto out = s.c->Storage(ctx);
    if (!out) return fail(out.error());
    return text(*out);
}

Out buyStorage(ServerState& s, const Ctx& ctx, const Req&, const StorageIn& in)
{
    auto out = s.c->BuyStorage(ctx, in.Days, in.Months > 0 ? in.Months : 1, in.PaymentID);
    if (out) return text(*out);
    if (auto demand = paymentRequired(out.error())) return *demand;
    return fail(out.error());
}

}  // namespace larkpost::cmd
