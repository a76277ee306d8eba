#include "client/cashu/zapdock.h"

#include <utility>

#include "client/cashu/answer.h"
#include "internal/auth/nip98.h"
#include "internal/base/strings.h"
#include "internal/http/escape.h"
#include "internal/http/excerpt.h"

namespace larkpost::cashu {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

// The envelope of every answer. "data" stays undecoded until the caller's
// record is known; null stands for an answer without it.
struct Envelope {
    bool Error = false;
    std::string Message;
    json::Value Data;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("error", &Envelope::Error), json::F("message", &Envelope::Message),
                               json::F("data", &Envelope::Data));
    }
};

struct SetMintRequest {
    std::string MintURL;
    static constexpr auto Fields() { return std::make_tuple(json::F("mint_url", &SetMintRequest::MintURL)); }
};

struct SetLockRequest {
    bool LockQuotes = false;
    static constexpr auto Fields() { return std::make_tuple(json::F("lockQuotes", &SetLockRequest::LockQuotes)); }
};

struct UserAnswer {
    ZapdockUser User;
    static constexpr auto Fields() { return std::make_tuple(json::F("user", &UserAnswer::User)); }
};

struct QuotePage {
    std::vector<ZapdockQuote> Quotes;
    static constexpr auto Fields() { return std::make_tuple(json::F("quotes", &QuotePage::Quotes)); }
};

template <class T>
Result<T> decodeData(Result<json::Value> data)
{
    if (!data) return tl::unexpected(std::move(data.error()));
    if (data->is_null()) return base::Fail(ErrorKind::Decode, "json: the answer has no \"data\"");
    T out{};
    if (auto st = json::FromValue(*data, out, "data"); !st) return tl::unexpected(std::move(st.error()));
    return out;
}

Status noData(Result<json::Value> data)
{
    if (!data) return tl::unexpected(std::move(data.error()));
    return {};
}

}  // namespace

Result<Zapdock> NewZapdock(std::string_view url, const nostr::SecretKey& sk)
{
    // Checked here, once: a key that cannot sign fails before any request.
    auto pubkey = nostr::PublicKeyHex(sk);
    if (!pubkey) return tl::unexpected(Error::Wrap("zapdock: bad secret key: ", pubkey.error(), ErrorKind::Invalid));
    std::string base = http::WithoutTrailingSlashes(url);
    http::Options opts;
    opts.timeout = kZapdockTimeout;
    opts.max_body = kZapdockMaxAnswer;
    opts.user_agent = std::string{kZapdockUserAgent};
    http::Options list_opts = opts;
    list_opts.max_body = kZapdockMaxPageAnswer;
    return Zapdock{std::move(base), sk, std::move(*pubkey), http::Client{std::move(opts)},
                   http::Client{std::move(list_opts)}};
}

Result<std::string> Zapdock::auth(std::string_view method, std::string_view path, std::string_view body) const
{
    // Unlike the mail service's header: the service checks "u" against its
    // base URL and the path alone, so the query never enters it; the method
    // is not upper-cased; and no proof of work is ever asked.
    //
    // Signing site: the agent's key signs the NIP-01 id of this kind-27235
    // event. Every signed byte is ours: the base URL (a setting), a path and
    // method of this file, our nonce and clock, and the SHA-256 of a body we
    // encoded. The service chooses none of it, and what it receives is only
    // ever valid as this one HTTP-auth event.

    namespace nip98 = larkpost::auth;
    auto ev = nip98::NewEvent(m_pubkey, m_url + std::string{path}, method, body);
    if (!ev) return base::Fail(ev.error());
    return nip98::SignedHeader(std::move(*ev), m_sk);
}

Result<json::Value> Zapdock::doRequest(const base::Ctx& ctx, std::string_view method, std::string_view path,
                                       std::string_view query, const std::string* body, size_t* answered) const
{
    auto header = auth(method, path, body != nullptr ? std::string_view{*body} : std::string_view{});
    if (!header) return tl::unexpected(std::move(header.error()));

    http::Request req;
    req.method = std::string{method};
    req.url = m_url + std::string{path};
    if (!query.empty()) req.url.append("?").append(query);
    req.headers.emplace_back("Authorization", std::move(*header));
    if (body != nullptr) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *body;
    }
    // The User-Agent comes from the client's options.
    auto answer = Exchange(answered != nullptr ? m_list_http : m_http, ctx, req);
    if (!answer) return tl::unexpected(std::move(answer.error()));
    if (answered != nullptr) *answered = answer->body.size();

    // Whatever does not decode (a proxy's HTML page, plain text, a member of
    // the wrong type) leaves the envelope's members as they were.
    Envelope env;
    (void)json::DecodePartialInto(answer->body, env);
    if (answer->status >= 300 || env.Error) {
        const std::string_view text = env.Message.empty() ? base::TrimSpaceView(answer->body) : env.Message;
        std::string message = "zapdock " + std::string{method} + " " + std::string{path} + ": " +
                              std::to_string(answer->status) + " " + http::Excerpt(text);
        ZapdockError refusal{static_cast<int>(answer->status), std::string{text}};
        return base::Fail(base::Error::WithPayload(ErrorKind::Refused, std::move(message), std::move(refusal)));
    }
    return std::move(env.Data);
}

Status Zapdock::SetMint(const base::Ctx& ctx, std::string_view mint_url) const
{
    const std::string body = json::Encode(SetMintRequest{std::string{mint_url}});
    return noData(doRequest(ctx, "PATCH", "/api/v2/user/mint", "", &body));
}

Status Zapdock::SetLock(const base::Ctx& ctx) const
{
    const std::string body = json::Encode(SetLockRequest{true});
    return noData(doRequest(ctx, "PATCH", "/api/v2/user/lock", "", &body));
}

Result<ZapdockUser> Zapdock::User(const base::Ctx& ctx) const
{
    auto answer = decodeData<UserAnswer>(doRequest(ctx, "GET", "/api/v2/user/info", "", nullptr));
    if (!answer) return tl::unexpected(std::move(answer.error()));
    return std::move(answer->User);
}

// A service that answered full pages forever, or pages far longer than
// asked for, would grow the list without end. Each page is read through a
// cap of 128 KiB and must hold at most the 50 quotes asked for; 100 pages
// (5,000 quotes, at most 12.5 MiB read) is far more than an agent's address
// receives. A listing beyond any of these fails with a message that says
// what was seen, rather than claiming a silently partial list.
Result<std::vector<ZapdockQuote>> Zapdock::Quotes(const base::Ctx& ctx, int64_t since) const
{
    constexpr std::string_view path = "/api/v2/wallet/quotes";
    const std::string where = "zapdock GET " + std::string{path} + ": ";
    std::vector<ZapdockQuote> all;
    for (int page = 0; page < kZapdockMaxPages; ++page) {
        std::string query = "limit=" + std::to_string(kZapdockPageSize) +
                            "&offset=" + std::to_string(page * kZapdockPageSize);
        if (since > 0) query += "&since=" + std::to_string(since);
        size_t answered = 0;
        auto data = doRequest(ctx, "GET", path, query, nullptr, &answered);
        if (data && answered >= kZapdockMaxPageAnswer) {
            return base::Fail(ErrorKind::Refused, where + "page " + std::to_string(page + 1) + " is " +
                                                      std::to_string(kZapdockMaxPageAnswer) +
                                                      " bytes or more; listing stopped");
        }
        auto got = decodeData<QuotePage>(std::move(data));
        if (!got) return tl::unexpected(std::move(got.error()));
        const size_t n = got->Quotes.size();
        if (n > static_cast<size_t>(kZapdockPageSize)) {
            return base::Fail(ErrorKind::Refused, where + "page " + std::to_string(page + 1) + " holds " +
                                                      std::to_string(n) + " quotes, " +
                                                      std::to_string(kZapdockPageSize) +
                                                      " were asked for; listing stopped");
        }
        all.insert(all.end(), std::make_move_iterator(got->Quotes.begin()),
                   std::make_move_iterator(got->Quotes.end()));
        if (n < static_cast<size_t>(kZapdockPageSize)) return all;
    }
    return base::Fail(ErrorKind::Refused, where + "still full after " + std::to_string(kZapdockMaxPages) +
                                              " pages (" + std::to_string(all.size()) +
                                              " quotes); listing stopped");
}

const ZapdockError* AsZapdockError(const base::Error& err) { return base::FindPayload<ZapdockError>(err); }

}  // namespace larkpost::cashu
