/*
 * Speaks to a Cashu mint over HTTP and turns its answers into checked records. Each operation
 * writes its input as JSON where the endpoint takes a body, sends it through doRequest and hands
 * the outcome to decodeAnswer, which parses it, picks the checkAmounts overload for the answer
 * type and passes errors on. The small structs at the top are the wire forms; callers get the
 * lists or maps taken out of them. A refusal travels as a MintError inside the general error, and
 * AsMintError and IsMintCode get it back out. The operations are const and change nothing in the
 * Mint, so they need no order among themselves.
 */
#include "client/cashu/mint.h"

#include <limits>
#include <tuple>
#include <utility>

#include "client/cashu/answer.h"
#include "internal/base/strings.h"
#include "internal/http/escape.h"
#include "internal/json/json.h"

namespace larkpost::cashu {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// ---- Request bodies: members in ascending order of their names. ----------

struct MintRequest {
    std::vector<BlindedMessage> Outputs;
    std::string Quote;
    // An empty string leaves the member out of the JSON altogether instead of sending "".
    std::string Signature;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("outputs", &MintRequest::Outputs), json::F("quote", &MintRequest::Quote),
                               json::F("signature", &MintRequest::Signature, json::OmitEmpty));
    }
};

struct SwapRequest {
    std::vector<Proof> Inputs;
    std::vector<BlindedMessage> Outputs;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("inputs", &SwapRequest::Inputs), json::F("outputs", &SwapRequest::Outputs));
    }
};

struct MeltQuoteRequest {
    std::string Request;
    std::string Unit;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("request", &MeltQuoteRequest::Request),
                               json::F("unit", &MeltQuoteRequest::Unit));
    }
};

struct MeltRequest {
    std::vector<Proof> Inputs;
    // Never left out: a mint reads a missing list as a request without change.
    std::vector<BlindedMessage> Outputs;
    std::string Quote;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("inputs", &MeltRequest::Inputs), json::F("outputs", &MeltRequest::Outputs),
                               json::F("quote", &MeltRequest::Quote));
    }
};

struct CheckStateRequest {
    std::vector<std::string> Ys;
    static constexpr auto Fields() { return std::make_tuple(json::F("Ys", &CheckStateRequest::Ys)); }
};

// ---- Answer wrappers, dropped once unwrapped. ----------------------------

struct KeysetsAnswer {
    std::vector<Keyset> Keysets;
    static constexpr auto Fields() { return std::make_tuple(json::F("keysets", &KeysetsAnswer::Keysets)); }
};

// Shares the member name "keysets" with KeysetsAnswer, but the entries differ. Absent members do
// not make decoding fail, so choosing the wrong wrapper can yield entries with empty fields rather
// than an error.
struct KeysAnswer {
    std::vector<KeysetKeys> Keysets;
    static constexpr auto Fields() { return std::make_tuple(json::F("keysets", &KeysAnswer::Keysets)); }
};

struct SignaturesAnswer {
    std::vector<BlindSignature> Signatures;
    static constexpr auto Fields() { return std::make_tuple(json::F("signatures", &SignaturesAnswer::Signatures)); }
};

// Each entry names its own Y, so CheckState can file it without relying on the order of the
// answer; Restore, by contrast, has to pair two lists by position.
struct ProofState {
    std::string Y;
    std::string State;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("Y", &ProofState::Y), json::F("state", &ProofState::State));
    }
};

struct StatesAnswer {
    std::vector<ProofState> States;
    static constexpr auto Fields() { return std::make_tuple(json::F("states", &StatesAnswer::States)); }
};

struct RestoreRequest {
    std::vector<BlindedMessage> Outputs;
    static constexpr auto Fields() { return std::make_tuple(json::F("outputs", &RestoreRequest::Outputs)); }
};

// NUT-09 answer: the outputs the mint has signed and, in the same order,
// their signatures; older mints call them "promises".
struct RestoreAnswer {
    std::vector<BlindedMessage> Outputs;
    std::vector<BlindSignature> Signatures;
    std::vector<BlindSignature> Promises;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("outputs", &RestoreAnswer::Outputs),
                               json::F("signatures", &RestoreAnswer::Signatures),
                               json::F("promises", &RestoreAnswer::Promises));
    }
};

// Amounts a mint answers are refused above kMaxSats: no real amount is that
// large, and the wallet adds them up.
base::Status amountIn(std::string_view what, uint64_t amount)
{
    // The bound itself passes: 9007199254740992 (2^53) is accepted and 9007199254740993 is not.
    // With this bound, 2047 amounts can be added in a uint64_t before a sum could wrap.
    if (amount <= kMaxSats) return {};
    return base::Fail(ErrorKind::Decode, "mint: " + std::string{what} + " of " + std::to_string(amount) +
                                             " sats is more than can exist");
}

// Stops at the first signature over the bound, so one bad entry refuses the whole answer. An empty
// list passes, which is the normal case for a melt quote without change.
base::Status amountsIn(std::string_view what, const std::vector<BlindSignature>& sigs)
{
    for (const auto& sig : sigs) {
        if (auto st = amountIn(what, sig.Amount); !st) return st;
    }
    return {};
}

base::Status checkAmounts(const KeysetsAnswer& a)
{
    // A fee per input in thousandths of a sat; priced inputs are summed.
    for (const auto& ks : a.Keysets) {
        if (auto st = amountIn("input fee", ks.InputFeePPK); !st) return st;
    }
    return {};
}

// A keyset lists a key for every power of two up to 2^63 (NUT-01), and its
// id is derived from all of them, so large amounts are no fault here: the
// amounts that count are those of the signatures the mint gives.
base::Status checkAmounts(const KeysAnswer&) { return {}; }

base::Status checkAmounts(const SignaturesAnswer& a) { return amountsIn("signature amount", a.Signatures); }

// Runs for a new quote, a melt and a state query alike, since all three answer with a MeltQuote.
// Amount and reserve are checked one by one and not as a sum; at the bound they add up to 2^54,
// far from wrapping.
base::Status checkAmounts(const MeltQuote& q)
{
    if (auto st = amountIn("quote amount", q.Amount); !st) return st;
    if (auto st = amountIn("fee reserve", q.FeeReserve); !st) return st;
    return amountsIn("change amount", q.Change);
}

base::Status checkAmounts(const RestoreAnswer& a)
{
    for (const auto& out : a.Outputs) {
        if (auto st = amountIn("output amount", out.Amount); !st) return st;
    }
    // Both lists are checked although Restore uses only one of them, so this check need not know
    // which one it will choose.
    if (auto st = amountsIn("signature amount", a.Signatures); !st) return st;
    return amountsIn("signature amount", a.Promises);
}

// States carry no amounts; the overload exists because decodeAnswer calls checkAmounts for every
// answer type it is used with. A new answer type needs its own overload, or decodeAnswer does not
// compile for it.
base::Status checkAmounts(const StatesAnswer&) { return {}; }

// Takes the Result of doRequest directly, so an operation can nest the two calls. A transport
// error or a refusal passes through with its kind and payload intact, which IsMintCode depends on
// later; only a body that arrived with a status below 300 is parsed.
template <class T>
Result<T> decodeAnswer(Result<std::string> text)
{
    if (!text) return tl::unexpected(std::move(text.error()));
    auto decoded = json::Decode<T>(*text);
    // A JSON error quotes the token it stopped in, which a mint can make one
    // of the secrets it was sent.
    if (!decoded) return base::Fail(decoded.error().kind(), Quotable(decoded.error().message(), 2 * kMaxQuoted));
    // Checked before the record leaves this function, so no caller can start adding amounts that
    // were not bounded.
    if (auto st = checkAmounts(*decoded); !st) return tl::unexpected(std::move(st.error()));
    return decoded;
}

// The refusal in an answer of status 300 or more. A NUT-00 error body gives
// "detail" and "code"; each is taken when it has the right type, the other
// still counts. Anything else (an HTML page from a proxy, plain text) becomes
// the detail as it stands.
MintError mintErrorOf(long status, std::string_view body)
{
    MintError me;
    me.Status = static_cast<int>(status);
    // A body that does not parse, or parses to something other than an object, skips both members:
    // Code stays 0 and the detail comes from the raw text below.
    if (auto v = json::Parse(body); v && v->is_object()) {
        if (const json::Value* d = json::FindMember(*v, "detail"); d != nullptr && d->is_string()) {
            me.Detail = d->get<std::string>();
        }
        if (const json::Value* c = json::FindMember(*v, "code"); c != nullptr) {
            // Unsigned values are handled apart because they can exceed int64_t.
            // 9223372036854775807 is kept, while 9223372036854775808 leaves Code at 0 instead of
            // turning negative in the cast.
            if (c->is_number_unsigned()) {
                const auto u = c->get<uint64_t>();
                if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) me.Code = static_cast<int64_t>(u);
            } else if (c->is_number_integer()) {
                me.Code = c->get<int64_t>();
            }
        }
    }
    // Also reached by a JSON object without a usable "detail": for {"code":5} Code is 5 and the
    // detail is the whole body text, so the message still shows what the mint said.
    if (me.Detail.empty()) me.Detail = base::TrimSpace(body);
    // Only a short, harmless part of the mint's text is kept, in the payload
    // too: whatever holds the error may show it.
    me.Detail = Quotable(me.Detail);
    return me;
}

}  // namespace

std::string MintError::Message() const
{
    // Detail is a public field that anyone may fill, so it goes through Quotable here too and not
    // only in mintErrorOf.
    return "mint: " + std::to_string(Status) + " " + Quotable(Detail) + " (code " + std::to_string(Code) + ")";
}

// The payload is a copy of this object and the message is built now; changing the MintError
// afterwards does not alter the error.
Error MintError::ToError() const { return Error::WithPayload(ErrorKind::Refused, Message(), *this); }

std::optional<MintError> AsMintError(const Error& err)
{
    const MintError* me = base::FindPayload<MintError>(err);
    if (me == nullptr) return std::nullopt;
    // Returned as a copy, so the result stays valid after err is gone.
    return *me;
}

bool IsMintCode(const Error& err, int64_t code)
{
    const MintError* me = base::FindPayload<MintError>(err);
    // Asking for code 0 matches a refusal that carried no usable code, as well as one that sent 0.
    // Errors without a MintError, such as a lost connection, match no code at all.
    return me != nullptr && me->Code == code;
}

// The only way to build a Mint from a URL, as the constructor is private and this function is its
// friend. Slashes are stripped because every path given to doRequest starts with one.
Mint NewMint(std::string_view url)
{
    std::string base = http::WithoutTrailingSlashes(url);
    http::Options opts;
    opts.timeout = kMintTimeout;
    opts.max_body = kMintMaxAnswer;
    opts.user_agent = std::string{kMintUserAgent};
    return Mint{std::move(base), http::Client{std::move(opts)}};
}

// A null body means a request without content and without a Content-Type header. The path is
// appended as it is, so callers must escape variable parts first, as Keys and MeltQuoteState do
// with IdSegment.
Result<std::string> Mint::doRequest(const base::Ctx& ctx, const char* method, std::string_view path,
                                    const std::string* body) const
{
    http::Request req;
    req.method = method;
    req.url = m_url + std::string{path};
    // Minting, swapping and melting move money: never sent twice.
    req.once = path == "/v1/mint/bolt11" || path == "/v1/swap" || path == "/v1/melt/bolt11";
    if (body != nullptr) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *body;
    }
    // The User-Agent comes from the client's options.
    auto answer = Exchange(m_http, ctx, req);
    if (!answer) return tl::unexpected(std::move(answer.error()));
    const long status = answer->status;
    std::string text = std::move(answer->body);
    // Redirect statuses count as refusals too. The body is read either way, since it holds the
    // mint's reason.
    if (status >= 300) {
        return tl::unexpected(mintErrorOf(status, text).ToError());
    }
    return text;
}

Result<std::vector<Keyset>> Mint::Keysets(const base::Ctx& ctx) const
{
    auto answer = decodeAnswer<KeysetsAnswer>(doRequest(ctx, "GET", "/v1/keysets", nullptr));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    return std::move(answer->Keysets);
}

Result<KeysetKeys> Mint::Keys(const base::Ctx& ctx, std::string_view keyset_id) const
{
    auto segment = http::IdSegment("keyset id", keyset_id);
    if (!segment) return tl::unexpected(std::move(segment.error()));
    auto answer = decodeAnswer<KeysAnswer>(doRequest(ctx, "GET", "/v1/keys/" + *segment, nullptr));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    // The answer is a list even when one keyset is asked for, so the match is by id and not by
    // position. The comparison uses the id as the caller gave it, since the escaped segment is
    // meant only for the path.
    for (auto& ks : answer->Keysets) {
        if (ks.ID == keyset_id) return std::move(ks);
    }
    return base::Fail(ErrorKind::NotFound, "mint: keyset " + std::string{keyset_id} + " not returned");
}

// The number of signatures is not compared with the number of outputs here; a caller that pairs
// them by position must do that first.
Result<std::vector<BlindSignature>> Mint::MintTokens(const base::Ctx& ctx, std::string_view quote,
                                                     std::span<const BlindedMessage> outputs,
                                                     std::string_view signature) const
{
    MintRequest req{{outputs.begin(), outputs.end()}, std::string{quote}, std::string{signature}};
    const std::string body = json::Encode(req);
    auto answer = decodeAnswer<SignaturesAnswer>(doRequest(ctx, "POST", "/v1/mint/bolt11", &body));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    return std::move(answer->Signatures);
}

// A failure without an answer does not tell whether the mint carried out the swap, and the request
// is not repeated. The caller therefore has to record inputs and outputs beforehand, as
// Wallet::consolidate does with its in-flight entry, and must compare the count of signatures with
// its outputs.
Result<std::vector<BlindSignature>> Mint::Swap(const base::Ctx& ctx, std::span<const Proof> inputs,
                                               std::span<const BlindedMessage> outputs) const
{
    SwapRequest req{{inputs.begin(), inputs.end()}, {outputs.begin(), outputs.end()}};
    const std::string body = json::Encode(req);
    auto answer = decodeAnswer<SignaturesAnswer>(doRequest(ctx, "POST", "/v1/swap", &body));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    return std::move(answer->Signatures);
}

Result<MeltQuote> Mint::NewMeltQuote(const base::Ctx& ctx, std::string_view bolt11) const
{
    const std::string body = json::Encode(MeltQuoteRequest{std::string{bolt11}, "sat"});
    return decodeAnswer<MeltQuote>(doRequest(ctx, "POST", "/v1/melt/quote/bolt11", &body));
}

// Returns the quote as the mint reports it after the request. Success here means that an answer
// was decoded, not that the payment went through; State has to be read for that.
Result<MeltQuote> Mint::Melt(const base::Ctx& ctx, std::string_view quote, std::span<const Proof> inputs,
                             std::span<const BlindedMessage> outputs) const
{
    MeltRequest req{{inputs.begin(), inputs.end()}, {outputs.begin(), outputs.end()}, std::string{quote}};
    const std::string body = json::Encode(req);
    return decodeAnswer<MeltQuote>(doRequest(ctx, "POST", "/v1/melt/bolt11", &body));
}

Result<std::map<std::string, std::string>> Mint::CheckState(const base::Ctx& ctx,
                                                            std::span<const std::string> ys) const
{
    const std::string body = json::Encode(CheckStateRequest{{ys.begin(), ys.end()}});
    auto answer = decodeAnswer<StatesAnswer>(doRequest(ctx, "POST", "/v1/checkstate", &body));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    std::map<std::string, std::string> states;
    // The state word is stored without being interpreted, so an unknown word reaches the caller.
    for (auto& s : answer->States) states[std::move(s.Y)] = std::move(s.State);
    return states;
}

Result<MeltQuote> Mint::MeltQuoteState(const base::Ctx& ctx, std::string_view quote) const
{
    auto segment = http::IdSegment("melt quote id", quote);
    if (!segment) return tl::unexpected(std::move(segment.error()));
    return decodeAnswer<MeltQuote>(doRequest(ctx, "GET", "/v1/melt/quote/bolt11/" + *segment, nullptr));
}

Result<std::map<std::string, BlindSignature>> Mint::Restore(const base::Ctx& ctx,
                                                            std::span<const BlindedMessage> outputs) const
{
    const std::string body = json::Encode(RestoreRequest{{outputs.begin(), outputs.end()}});
    auto answer = decodeAnswer<RestoreAnswer>(doRequest(ctx, "POST", "/v1/restore", &body));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    // An absent member decodes to an empty list, so "promises" counts only when "signatures" is
    // missing or empty. If both are filled, "signatures" wins.
    auto& sigs = answer->Signatures.empty() ? answer->Promises : answer->Signatures;
    // Pairing by index below is only valid for lists of equal length, and this also keeps the loop
    // within Outputs. If three outputs were asked about and the mint signed two, it answers two
    // and two, and the map gets two entries. Two empty lists are equal as well and give an empty
    // map, not an error.
    if (sigs.size() != answer->Outputs.size()) {
        return base::Fail(ErrorKind::Decode, "mint: restore answered " + std::to_string(answer->Outputs.size()) +
                                                 " outputs with " + std::to_string(sigs.size()) + " signatures");
    }
    std::map<std::string, BlindSignature> by_b;
    // Keyed by the output the mint echoes, not by its place in the request, because skipped
    // outputs shift the positions. A repeated B keeps the later signature.
    for (size_t i = 0; i < sigs.size(); ++i) by_b[answer->Outputs[i].B] = std::move(sigs[i]);
    return by_b;
}

}  // namespace larkpost::cashu
