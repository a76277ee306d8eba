// Client of a Cashu mint's version-1 HTTP JSON API (NUT-01 to NUT-05, NUT-07,
// NUT-08): one operation per endpoint the wallet uses. It keeps nothing but
// its base URL and HTTP client, so one Mint may serve many calls at once;
// keys, counters and proofs are the wallet's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cashu/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/client.h"

namespace larkpost::cashu {

inline constexpr std::chrono::seconds kMintTimeout{90};
// Every answer is read through this cap; a longer one is cut here.
inline constexpr size_t kMintMaxAnswer = size_t{4} << 20;
inline constexpr std::string_view kMintUserAgent = "larkpost-wallet";

// A mint's refusal: any answer with status 300 or above. As an error value it
// has kind Refused and carries itself as its payload, so it stays
// recognisable through wrappers.
struct MintError {
    int Status = 0;
    std::string Detail;
    int64_t Code = 0;  // 0 when the answer carries none

    // "mint: <status> <detail> (code <code>)", a long detail cut to an
    // excerpt (internal/http/excerpt.h)
    std::string Message() const;
    base::Error ToError() const;
};

// The MintError carried by err or by any error it wraps.
std::optional<MintError> AsMintError(const base::Error& err);
// Whether err, or an error it wraps, is a MintError with this code.
bool IsMintCode(const base::Error& err, int64_t code);

class Mint {
public:
    // The base URL without a trailing "/"; paths are appended unchanged.
    const std::string& URL() const { return m_url; }
    const http::Client& HTTP() const { return m_http; }

    // GET /v1/keysets: the listing in the mint's order.
    [[nodiscard]] base::Result<std::vector<Keyset>> Keysets(const base::Ctx& ctx) const;
    // GET /v1/keys/{id}: the entry whose id equals the asked one exactly, else
    // "mint: keyset <id> not returned". The keys are taken as sent;
    // VerifyKeysetID is the caller's check. Ids in paths here are escaped as
    // one segment, and "", "." and ".." refused (kind Invalid, nothing
    // sent): an id from a token or a mint's answer must not reach another
    // endpoint of the mint.
    [[nodiscard]] base::Result<KeysetKeys> Keys(const base::Ctx& ctx, std::string_view keyset_id) const;
    // POST /v1/mint/bolt11 (NUT-04); the NUT-20 signature goes out only when
    // not empty.
    [[nodiscard]] base::Result<std::vector<BlindSignature>> MintTokens(const base::Ctx& ctx, std::string_view quote,
                                                                       std::span<const BlindedMessage> outputs,
                                                                       std::string_view signature) const;
    // POST /v1/swap (NUT-03).
    [[nodiscard]] base::Result<std::vector<BlindSignature>> Swap(const base::Ctx& ctx, std::span<const Proof> inputs,
                                                                 std::span<const BlindedMessage> outputs) const;
    // POST /v1/melt/quote/bolt11 for unit "sat" (NUT-05).
    [[nodiscard]] base::Result<MeltQuote> NewMeltQuote(const base::Ctx& ctx, std::string_view bolt11) const;
    // POST /v1/melt/bolt11. outputs are the NUT-08 blank outputs for fee
    // change; none is sent as an empty list.
    [[nodiscard]] base::Result<MeltQuote> Melt(const base::Ctx& ctx, std::string_view quote,
                                               std::span<const Proof> inputs,
                                               std::span<const BlindedMessage> outputs) const;
    // POST /v1/checkstate (NUT-07): Y -> state word as the mint sent it. A Y
    // answered twice keeps its last state; one left out is absent.
    [[nodiscard]] base::Result<std::map<std::string, std::string>> CheckState(
        const base::Ctx& ctx, std::span<const std::string> ys) const;
    // GET /v1/melt/quote/bolt11/{quote}: the quote as the mint now reports it.
    [[nodiscard]] base::Result<MeltQuote> MeltQuoteState(const base::Ctx& ctx, std::string_view quote) const;
    // POST /v1/restore (NUT-09): the signatures the mint holds for any of
    // these outputs, by "B_". Outputs it never signed are absent.
    [[nodiscard]] base::Result<std::map<std::string, BlindSignature>> Restore(
        const base::Ctx& ctx, std::span<const BlindedMessage> outputs) const;

private:
    friend Mint NewMint(std::string_view url);
    Mint(std::string url, http::Client http) : m_url{std::move(url)}, m_http{std::move(http)} {}

    // One exchange: the answer body of a status below 300, a MintError for
    // any other status, or the transport's error unchanged.
    [[nodiscard]] base::Result<std::string> doRequest(const base::Ctx& ctx, const char* method, std::string_view path,
                                                      const std::string* body) const;

    std::string m_url;
    http::Client m_http;
};

// A client for the mint at url (trailing "/" removed) with its own HTTP
// client: 90 s per request, answers cut at 4 MiB, "User-Agent:
// larkpost-wallet". Sends nothing.
Mint NewMint(std::string_view url);

}  // namespace larkpost::cashu
