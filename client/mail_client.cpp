#include "client/mail_client.h"

#include <string_view>

#include "internal/auth/nip98.h"
#include "internal/base/strings.h"
#include "internal/base/wipe.h"
#include "internal/http/escape.h"
#include "internal/http/excerpt.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/nip19.h"

namespace larkpost::client {

namespace {

// The transport's error, shaped for the service. An answer over the cap
// comes with the part that was read. A refusal is still a refusal, its
// status counting and that part standing for its body. Of a success
// nothing is kept: a cut JSON answer is of no use, and the error travels up
// through several hands to a tool result.
Error overCap(Error e)
{
    const http::TooLarge* over = e.Payload<http::TooLarge>();
    if (over == nullptr) return e;
    if (over->status >= 300) return ErrAPI(over->status, over->body);
    return Error::WithPayload(e.kind(), e.message(), http::TooLarge{over->limit, over->status, {}});
}

}  // namespace

Error ErrWaitTimeout() { return Error::WithPayload(ErrorKind::NotFound, kWaitTimeoutMessage, WaitTimeout{}); }

bool IsWaitTimeout(const Error& err) { return base::FindPayload<WaitTimeout>(err) != nullptr; }

const APIError* AsAPIError(const Error& err) { return base::FindPayload<APIError>(err); }

bool IsStatus(const Error& err, int status)
{
    const APIError* api = AsAPIError(err);
    return api != nullptr && api->Status == status;
}

std::string APIError::Message() const
{
    const std::string_view trimmed = base::TrimSpaceView(Body);
    std::string text;
    // Only an object can name the error. Looking at the last byte first
    // spares parsing a body cut at the answer cap, which never is one and
    // would cost the parser several copies of itself.
    if (trimmed.ends_with('}')) {
        if (auto v = json::Parse(Body); v && v->is_object()) {
            if (const json::Value* e = json::FindMember(*v, "error"); e != nullptr && e->is_string()) {
                text = e->get<std::string>();
            }
        }
    }
    return "larkpost: " + std::to_string(Status) + " " + http::Excerpt(text.empty() ? trimmed : text);
}

Error ErrAPI(long status, std::string body)
{
    APIError api{status, std::move(body)};
    std::string message = api.Message();
    return Error::WithPayload(ErrorKind::Refused, std::move(message), std::move(api));
}

Result<std::shared_ptr<const Client>> Client::New(const std::string& base, const std::string& key_in,
                                                  std::string pow_kernel)
{
    std::string key = base::TrimSpace(key_in);
    if (key.rfind("nsec1", 0) == 0) {
        auto sk = nostr::DecodeNsec(key);
        base::Wipe(key);
        if (!sk) return tl::unexpected(Error::Wrap("bad nsec: ", sk.error(), ErrorKind::Invalid));
        key = sk->Hex();
    }
    auto sk = nostr::SecretKey::FromHex(key);
    base::Wipe(key);
    if (!sk) return tl::unexpected(Error::Wrap("bad secret key: ", sk.error(), ErrorKind::Invalid));
    // Checked once here, and the public key worked out with it: every
    // signed request then uses the pair as it stands.
    auto pair = nostr::Keypair::FromSecret(std::move(*sk));
    if (!pair) return tl::unexpected(Error::Wrap("bad secret key: ", pair.error(), ErrorKind::Invalid));

    std::shared_ptr<Client> c{new Client{std::move(*pair)}};
    c->m_base = http::WithoutTrailingSlashes(base);
    c->m_pow_kernel = std::move(pow_kernel);
    http::Options opts;
    opts.timeout = kServiceTimeout;
    opts.max_body = kServiceMaxAnswer;
    c->m_http = std::make_unique<http::Client>(opts);
    return std::shared_ptr<const Client>(std::move(c));
}

std::string Client::Npub() const { return nostr::EncodeNpub(m_key.PublicKey()); }

Result<std::string> Client::Do(const Ctx& ctx, const std::string& method, const std::string& path, int difficulty,
                               const std::string& body) const
{
    const std::string url = m_base + path;
    auto header = auth::Header(ctx, m_key, method, url, difficulty, body, m_pow_kernel);
    if (!header) return tl::unexpected(header.error());

    http::Request req;
    req.method = method;
    req.url = url;
    req.headers.emplace_back("Authorization", std::move(*header));
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    auto resp = m_http->Do(ctx, req);
    if (!resp) return tl::unexpected(overCap(std::move(resp.error())));
    if (resp->status >= 300) {
        return tl::unexpected(ErrAPI(resp->status, std::move(resp->body)));
    }
    return std::move(resp->body);
}

Result<client::Discovery> Client::Discovery(const Ctx& ctx) const
{
    http::Request req;
    req.method = "GET";
    req.url = m_base + "/.well-known/larkpost";
    auto resp = m_http->Do(ctx, req);
    if (!resp) return tl::unexpected(overCap(std::move(resp.error())));
    // Whatever the status: a JSON error object reads as an empty document.
    auto v = json::ParseFirst(resp->body);
    if (!v) return tl::unexpected(v.error());
    client::Discovery d;
    if (auto st = json::FromValue(*v, d); !st) return tl::unexpected(st.error());
    return d;
}

}  // namespace larkpost::client
