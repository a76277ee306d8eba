// Client of the Zapdock Lightning-address service: payments to the agent's
// Lightning address become paid mint quotes, which the wallet lists here and
// mints itself. Every request is signed with the agent's key (a NIP-98 style
// header) and every answer comes in the envelope {"error", "message",
// "data"}. A Zapdock keeps nothing that changes after NewZapdock, so calls
// may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {

inline constexpr std::chrono::seconds kZapdockTimeout{30};
// Every answer is read through this cap; a longer one is cut here.
inline constexpr size_t kZapdockMaxAnswer = size_t{4} << 20;
inline constexpr std::string_view kZapdockUserAgent = "larkpost-wallet";
// Quotes asked for per page of the listing; a shorter page is the last.
inline constexpr int kZapdockPageSize = 50;
// Pages one listing reads at most (5,000 quotes); see Zapdock::Quotes.
inline constexpr int kZapdockMaxPages = 100;
// A page of the listing is read through this cap: 50 quotes are some 25 KB
// even with long mint URLs and ids of 128 characters.
inline constexpr size_t kZapdockMaxPageAnswer = size_t{128} << 10;

// The account as the service reports it (GET /api/v2/user/info).
struct ZapdockUser {
    std::string Pubkey;
    std::string MintURL;
    bool LockQuote = false;
    std::string Name;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("pubkey", &ZapdockUser::Pubkey), json::F("mintUrl", &ZapdockUser::MintURL),
                               json::F("lockQuote", &ZapdockUser::LockQuote),
                               json::F("name", &ZapdockUser::Name, json::OmitEmpty));
    }
};

// One Lightning payment to the user's address, held as a mint quote.
struct ZapdockQuote {
    std::string MintURL;  // the mint that holds the quote
    std::string QuoteID;  // the mint quote's identifier
    uint64_t Amount = 0;  // sats
    std::string State;    // "PAID": paid and not yet issued
    bool Locked = false;  // NUT-20: minting needs the wallet's quote signature
    int64_t PaidAt = 0;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("mintUrl", &ZapdockQuote::MintURL), json::F("quoteId", &ZapdockQuote::QuoteID),
                               json::F("amount", &ZapdockQuote::Amount), json::F("state", &ZapdockQuote::State),
                               json::F("locked", &ZapdockQuote::Locked), json::F("paidAt", &ZapdockQuote::PaidAt));
    }
};

// Errors of every operation below, in the order they can happen:
// - the transport's error unchanged (time-out and cancellation included);
// - a refusal, any answer of status 300 or more or with "error" true:
//   "zapdock <method> <path>: <status> <message>", the path without its
//   query, the message the envelope's "message" or else the whole answer
//   trimmed, a long one cut to an excerpt (internal/http/excerpt.h);
// - for the operations with a result, kind Decode when "data" is missing or
//   does not decode.
// Nothing is retried.
// The service's refusal: an answer of status 300 or above, or one whose
// envelope says "error". As an error it has kind Refused and this payload.
struct ZapdockError {
    int Status = 0;
    std::string Message;  // the envelope's message, else the trimmed answer
};
const ZapdockError* AsZapdockError(const base::Error& err);

class Zapdock {
public:
    // The base URL without a trailing "/"; paths are appended unchanged.
    const std::string& URL() const { return m_url; }
    // The agent's BIP-340 x-only public key, 64 lower-case hex digits: the
    // service knows the user by it.
    const std::string& Pubkey() const { return m_pubkey; }
    const http::Client& HTTP() const { return m_http; }

    // PATCH /api/v2/user/mint {"mint_url": mint_url}: the mint that holds
    // the user's quotes from now on.
    [[nodiscard]] base::Status SetMint(const base::Ctx& ctx, std::string_view mint_url) const;
    // PATCH /api/v2/user/lock {"lockQuotes": true}: later quotes are locked
    // to the agent's key.
    [[nodiscard]] base::Status SetLock(const base::Ctx& ctx) const;
    // GET /api/v2/user/info: the record under the data member "user".
    [[nodiscard]] base::Result<ZapdockUser> User(const base::Ctx& ctx) const;
    // GET /api/v2/wallet/quotes page by page ("limit=50&offset=N", and
    // "&since=T" when since > 0) until a page holds fewer than 50 quotes:
    // every quote in the order received. Any failed page fails the whole
    // listing, and so do (kind Refused) a page of more than 50 quotes, a
    // page answer of kZapdockMaxPageAnswer bytes or more, and a 100th page
    // that is still full.
    [[nodiscard]] base::Result<std::vector<ZapdockQuote>> Quotes(const base::Ctx& ctx, int64_t since) const;

private:
    friend base::Result<Zapdock> NewZapdock(std::string_view url, const nostr::SecretKey& sk);
    friend class ZapdockPeer;  // tests: the header on its own
    Zapdock(std::string url, nostr::SecretKey sk, std::string pubkey, http::Client http, http::Client list_http)
        : m_url{std::move(url)}, m_sk{std::move(sk)}, m_pubkey{std::move(pubkey)}, m_http{std::move(http)},
          m_list_http{std::move(list_http)}
    {
    }

    // The "Authorization" value: a kind-27235 event with the tags ["u", URL
    // + path] (never the query), ["method", method exactly as given], ["n",
    // fresh nonce] and ["payload", SHA-256 of body] when body is not empty;
    // no proof of work.
    [[nodiscard]] base::Result<std::string> auth(std::string_view method, std::string_view path,
                                                 std::string_view body) const;
    // One exchange. body is compact JSON (sent and hashed as it stands) or
    // null for none. Returns the envelope's "data" (null when the answer had
    // none) unless the call failed. With answered, the exchange goes through
    // the listing's client and *answered gets the length of the answer read.
    [[nodiscard]] base::Result<json::Value> doRequest(const base::Ctx& ctx, std::string_view method,
                                                      std::string_view path, std::string_view query,
                                                      const std::string* body, size_t* answered = nullptr) const;

    std::string m_url;
    nostr::SecretKey m_sk;
    std::string m_pubkey;
    http::Client m_http;
    http::Client m_list_http;  // the same with the page cap
};

// A client for the service at url (trailing "/" removed) acting for the
// holder of sk, with its own HTTP client: 30 s per request, answers cut at
// 4 MiB, "User-Agent: larkpost-wallet". Sends nothing. Fails (kind Invalid,
// "zapdock: bad secret key: ...") when sk is not a valid secp256k1 scalar.
[[nodiscard]] base::Result<Zapdock> NewZapdock(std::string_view url, const nostr::SecretKey& sk);

}  // namespace larkpost::cashu
