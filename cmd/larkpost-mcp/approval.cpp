#include "cmd/larkpost-mcp/approval.h"

#include "internal/base/quote.h"

namespace larkpost::cmd {

namespace {

using cashu::wallet::ApprovalNeeded;

constexpr const char* kField = "approve";

// Counterpart text (an invoice's description, a subject the agent wrote)
// shown to a person: quoted, so control characters show as escapes, and cut
// short on a character boundary.
std::string shown(std::string_view text)
{
    constexpr std::size_t kMaxShown = 200;
    if (text.size() <= kMaxShown) return base::GoQuote(text);
    std::size_t end = kMaxShown;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return base::GoQuote(text.substr(0, end)) + "...";
}

std::string sats(uint64_t n) { return std::to_string(n) + (n == 1 ? " sat" : " sats"); }

// "5 minutes", "90 seconds", "1 minute".
std::string spell(std::chrono::seconds d)
{
    const int64_t n = d.count();
    if (n % 60 == 0) return std::to_string(n / 60) + (n == 60 ? " minute" : " minutes");
    return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

json::Value formSchema(const ApprovalNeeded& p)
{
    json::Value box = {{"type", "boolean"},
                       {"title", "Pay " + sats(p.Cost) + " at most"},
                       {"description", "Tick to approve this one payment."},
                       {"default", false}};
    return {{"type", "object"}, {"properties", {{kField, std::move(box)}}}, {"required", json::Value::array({kField})}};
}

base::Error refusal(const ApprovalNeeded& p, std::string_view why)
{
    return base::Error{base::ErrorKind::Refused,
                       "payment not made: it costs up to " + sats(p.Cost) + ", above the " + sats(p.Threshold) +
                           " threshold above which your principal approves each payment, and " + std::string{why} +
                           ". Your principal can pay it with: larkpost wallet pay BOLT11, or change the threshold "
                           "with: larkpost wallet limits --confirm-above N"};
}

}  // namespace

std::string ApprovalMessage(const ApprovalNeeded& p, std::string_view purpose, std::chrono::seconds timeout)
{
    const uint64_t fees = p.Cost > p.Amount ? p.Cost - p.Amount : 0;
    std::string text = "Your agent asks to pay a Lightning invoice from its larkpost wallet.\n\n";
    text += "Amount: " + sats(p.Amount) + ", plus a fee of at most " + sats(fees) + " (" + sats(p.Cost) +
            " at most in all, above your threshold of " + sats(p.Threshold) + ").\n";
    text += "Invoice description: " + (p.Description.empty() ? std::string{"(none)"} : shown(p.Description)) + "\n";
    text += "Payee: " + p.Payee + "\n";
    text += "Asked by: " + std::string{purpose} + "\n";
    text += "Limits left: " + sats(p.PerPayment) + " per payment; " + sats(p.LeftToday) +
            " of today's limit before this payment.\n\n";
    text += "Tick the box and accept to pay. Declining, cancelling or no answer within " + spell(timeout) +
            " pays nothing.";
    return text;
}

std::string SendPurpose(const std::vector<std::string>& to, std::string_view subject)
{
    std::string list;
    for (const auto& r : to) list += (list.empty() ? "" : ", ") + shown(r);
    return "send_email, the price of sending a message to " + list + " with the subject " + shown(subject);
}

client::wallet::Approval AskPrincipal(const mcp::CallRequest& req, std::string purpose, std::chrono::seconds timeout)
{
    client::wallet::Approval approval;
    approval.ask = [&req, purpose = std::move(purpose), timeout](const base::Ctx&,
                                                                 const ApprovalNeeded& p) -> base::Status {
        mcp::Question q{.key = "approve_payment",
                        .message = ApprovalMessage(p, purpose, timeout),
                        .schema = formSchema(p),
                        .timeout = timeout};
        auto answer = req.Ask(q);
        if (!answer) {
            const mcp::Unanswered* why = mcp::AsUnanswered(answer.error());
            if (!why) return base::Fail(refusal(p, "the question could not be asked"));
            switch (*why) {
            case mcp::Unanswered::Put: return base::Fail(std::move(answer.error()));
            case mcp::Unanswered::CannotAsk:
                return base::Fail(refusal(p, "this host cannot ask the principal (" + answer.error().message() + ")"));
            case mcp::Unanswered::TimedOut:
                return base::Fail(refusal(p, "the principal did not answer within " + spell(timeout)));
            case mcp::Unanswered::CallEnded:
                return base::Fail(refusal(p, "the tool call ended while the principal was asked"));
            }
        }
        switch (answer->action) {
        case mcp::Answer::Action::Decline: return base::Fail(refusal(p, "the principal declined it"));
        case mcp::Answer::Action::Cancel: return base::Fail(refusal(p, "the principal cancelled the question"));
        case mcp::Answer::Action::Accept: break;
        }
        auto box = answer->content.find(kField);
        if (box == answer->content.end() || !box->is_boolean() || !box->get<bool>()) {
            return base::Fail(refusal(p, "the principal did not tick the box to approve it"));
        }
        return {};
    };
    return approval;
}

}  // namespace larkpost::cmd
