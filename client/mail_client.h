// The mail service client: one per process, immutable after New, shared by
// every tool call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/mail_records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret_memory.h"
#include "internal/http/client.h"
#include "internal/nostr/keys.h"

namespace larkpost::client {

using base::Ctx;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

// The default mail service origin; LARKPOST_URL overrides it.
inline constexpr const char* kDefaultBaseURL = "https://api.larkpost.example";

// Overall limit of one request to the mail service.
inline constexpr std::chrono::seconds kServiceTimeout{150};

// The longest wait one poll of WaitFor asks of the service: the most the
// service holds a listing open, and well inside kServiceTimeout, so that the
// answer at the end of a full wait arrives before the request is given up.
inline constexpr int64_t kMaxPollWaitSeconds = 110;

// Largest answer read from the mail service: room for a full page of 500
// messages at 32 KiB each (codes, links, warnings and a plain-text body,
// sealed or not), far above what a list normally holds. A larger answer is an
// error instead of memory spent on whatever a broken or hostile service
// streams; the mint client has its own, smaller cap.
inline constexpr size_t kServiceMaxAnswer = size_t{16} << 20;

// The error WaitFor returns when no matching mail came in time: kind
// NotFound, its payload a WaitTimeout.
inline constexpr const char* kWaitTimeoutMessage = "timed out waiting for mail";
struct WaitTimeout {};
Error ErrWaitTimeout();
// Whether err is, or wraps, ErrWaitTimeout's error.
bool IsWaitTimeout(const Error& err);

// The highest proof-of-work difficulty CreateMailbox will mine. The expected
// cost is 2^d attempts. Measured with `bench/pow.sh` on a 2-core x86-64:
// 5.7e7 attempts per CPU-second per core with the AVX-512 kernel and 1.8e7
// with the portable one, so 2^34 = 1.7e10 attempts take about 150 s on 2
// cores with the fastest kernel and 8 minutes with the portable one; each
// step up doubles that. A service that wants proof of work only from each
// new mailbox needs far less (the sandbox asks 12), while a higher figure,
// mistaken or hostile, would tie up the process for hours.
inline constexpr int64_t kMaxCreatePoW = 34;

// The page WaitFor asks for: the largest the service gives.
inline constexpr int64_t kWaitPageLimit = 500;
// The least time from the start of one poll of WaitFor to the next.
inline constexpr std::chrono::seconds kMinPollInterval{1};
// The error WaitFor returns when a page came back full without a match:
// `listed` messages were looked at, `newest` is the newest of them.
Error ErrWaitOutOfReach(size_t listed, const std::string& newest);

// A refusal of the mail service: an answer with status >= 300. As an error
// value it has kind Refused and is found through wrappers with AsAPIError.
struct APIError {
    long Status = 0;
    std::string Body;  // the answer as read, whole

    // "larkpost: <status> <text>": the text is the body's "error" member, or
    // else the trimmed body, quoted up to http::kMaxExcerpt bytes with a mark
    // where it was cut.
    std::string Message() const;
};
// The error of a service answer with status >= 300.
Error ErrAPI(long status, std::string body);
// The APIError carried by err or by any error it wraps, or nullptr.
const APIError* AsAPIError(const Error& err);
// True when err is, or wraps, a service answer with this status.
bool IsStatus(const Error& err, int status);

struct Filter {
    std::string From;
    std::string To;
    std::string Subject;
    bool NeedCode = false;

    bool Match(const Message& m) const;
};

class Client {
public:
    // Trims the key, accepts nsec or hex, removes trailing "/" from base.
    // pow_kernel names the kernel that mines proof of work (the
    // LARKPOST_POW_KERNEL setting; empty for the fastest).
    [[nodiscard]] static Result<std::shared_ptr<const Client>> New(const std::string& base, const std::string& key,
                                                                   std::string pow_kernel = {});

    const std::string& Base() const { return m_base; }
    std::string Npub() const;
    // The agent's key, checked, with its public key (the wallet seed and the
    // quote signatures come from its secret).
    const nostr::Keypair& Key() const { return m_key; }

    // Transport.
    // On a status >= 300 the error is an APIError that keeps the body.
    [[nodiscard]] Result<std::string> Do(const Ctx& ctx, const std::string& method, const std::string& path,
                                         int difficulty, const std::string& body) const;
    template <class In, class Out>
    [[nodiscard]] Status DoJSON(const Ctx& ctx, const std::string& method, const std::string& path, const In* input,
                                int difficulty, Out* output) const;
    [[nodiscard]] Result<client::Discovery> Discovery(const Ctx& ctx) const;

    // Mailbox, aliases, messages.
    [[nodiscard]] Result<client::Mailbox> Mailbox(const Ctx& ctx) const;
    [[nodiscard]] Result<client::Mailbox> CreateMailbox(const Ctx& ctx, const std::string& name) const;
    [[nodiscard]] Result<std::pair<client::Mailbox, bool>> EnsureMailbox(const Ctx& ctx, const std::string& name) const;
    [[nodiscard]] Result<Alias> CreateAlias(const Ctx& ctx, int64_t ttl_hours, const std::string& allow_from,
                                            const std::string& label) const;
    [[nodiscard]] Result<std::vector<client::Message>> Messages(const Ctx& ctx, const std::string& after,
                                                                int64_t limit, int64_t wait) const;
    [[nodiscard]] Result<client::Message> Message(const Ctx& ctx, const std::string& id, bool html) const;
    [[nodiscard]] Status DeleteMessage(const Ctx& ctx, const std::string& id) const;
    [[nodiscard]] Result<client::Mailbox> SetLightning(const Ctx& ctx, const std::string& address) const;
    [[nodiscard]] Result<client::Outbox> Outbox(const Ctx& ctx) const;
    [[nodiscard]] Result<client::Storage> Storage(const Ctx& ctx) const;

    // Opens the sealed fields of a message in place.
    [[nodiscard]] Status Unseal(client::Message& m) const;

    // Waiting.
    [[nodiscard]] Result<std::string> Cursor(const Ctx& ctx) const;
    // Long-polls for the oldest message after the cursor that matches,
    // fetched in full. Fails with ErrWaitTimeout when the time is up, and with
    // ErrWaitOutOfReach when a page comes back full without a match.
    [[nodiscard]] Result<client::Message> WaitFor(const Ctx& ctx, const std::string& after,
                                                  std::chrono::nanoseconds limit, const Filter& filter) const;

    // Sending and paying.
    struct SendOutcome {
        SendResult result;
        std::optional<Error> error;
    };
    [[nodiscard]] SendOutcome Send(const Ctx& ctx, const SendRequest& req) const;
    [[nodiscard]] Result<client::InvoiceStatus> InvoiceStatus(const Ctx& ctx, const std::string& id) const;
    [[nodiscard]] Result<StorageResult> BuyStorage(const Ctx& ctx, int64_t days, int64_t months,
                                                   const std::string& payment_id) const;

private:
    explicit Client(nostr::Keypair key) : m_key{std::move(key)} {}
    std::string m_base;
    nostr::Keypair m_key;
    std::string m_pow_kernel;
    std::unique_ptr<http::Client> m_http;
};

// The payment demand carried by a 402 answer, if err is one.
std::optional<PaymentRequired> AsPaymentRequired(const Error& err);

template <class In, class Out>
Status Client::DoJSON(const Ctx& ctx, const std::string& method, const std::string& path, const In* input,
                      int difficulty, Out* output) const
{
    std::string body;
    if (input != nullptr) body = json::Encode(*input);
    auto answer = Do(ctx, method, path, difficulty, body);
    if (!answer) return tl::unexpected(std::move(answer.error()));
    if (output != nullptr && !answer->empty()) {
        if (auto st = json::DecodeInto(*answer, *output); !st) return st;
    }
    return {};
}

}  // namespace larkpost::client
