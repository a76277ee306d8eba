/*
 * Sends mail and buys storage, and reads the payment side of both. A refusal is more than an error
 * here: its body may hold delivery results, which Send returns beside the error, or a payment
 * demand, which AsPaymentRequired extracts from the error afterwards.
 */
#include "client/mail_client.h"

#include "internal/http/escape.h"

namespace larkpost::client {

namespace {

// Zero counts and an empty payment id are sent too, not left out.
struct StorageBody {
    int64_t Days = 0;
    int64_t Months = 0;
    std::string PaymentID;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("days", &StorageBody::Days), F("months", &StorageBody::Months),
                               F("payment_id", &StorageBody::PaymentID));
    }
};

}  // namespace

Client::SendOutcome Client::Send(const Ctx& ctx, const SendRequest& req) const
{
    SendOutcome out;
    auto answer = Do(ctx, "POST", "/v1/send", 0, json::Encode(req));
    // This view points into answer, at its text or at the body inside its error, so answer must
    // stay unmoved until the decoding below is done.
    std::string_view body;
    if (answer) {
        body = *answer;
    } else if (const APIError* refusal = AsAPIError(answer.error())) {
        body = refusal->Body;
    }
    if (!body.empty()) {
        // A refusal may still say what was delivered, and a damaged member
        // must not hide the message id the others carry: read what can be
        // read, whatever the status.
        (void)json::DecodePartialInto(body, out.result);
    }
    // Result and error can both be set, so a caller must check the error even when a message id is
    // there.
    if (!answer) out.error = answer.error();
    return out;
}

std::optional<PaymentRequired> AsPaymentRequired(const Error& err)
{
    const APIError* api = AsAPIError(err);
    if (api == nullptr || api->Status != 402) return std::nullopt;
    auto pr = json::Decode<PaymentRequired>(api->Body);
    // A 402 without an invoice gives nothing to pay, so it stays a plain refusal for the caller.
    if (!pr || pr->Bolt11.empty()) return std::nullopt;
    return std::move(*pr);
}

Result<client::InvoiceStatus> Client::InvoiceStatus(const Ctx& ctx, const std::string& id) const
{
    auto segment = http::IdSegment("invoice id", id);
    if (!segment) return tl::unexpected(segment.error());
    client::InvoiceStatus out;
    if (auto st = DoJSON<NoBody, client::InvoiceStatus>(ctx, "GET", "/v1/invoices/" + *segment, nullptr, 0, &out); !st) {
        return tl::unexpected(st.error());
    }
    return out;
}

Result<StorageResult> Client::BuyStorage(const Ctx& ctx, int64_t days, int64_t months,
                                         const std::string& payment_id) const
{
    StorageBody body{days, months, payment_id};
    StorageResult out;
    if (auto st = DoJSON(ctx, "POST", "/v1/storage", &body, 0, &out); !st) return tl::unexpected(st.error());
    return out;
}

}  // namespace larkpost::client
