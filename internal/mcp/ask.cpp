/*
 * Puts a tool's question to the client's user and turns the outcome into an Answer or an error
 * that carries an Unanswered reason. Under a session, Ask registers a waiter, writes a request and
 * blocks until Deliver fills the waiter, the time runs out or the call ends. Under a stateless
 * revision nothing blocks: the question is left in the call's Asking and Ask fails with Put, and a
 * later call brings the handle and the answer for Rounds to match. Asks and Rounds each guard
 * their map with their own mutex.
 */
#include "internal/mcp/ask.h"

#include <string_view>

#include <sodium.h>

#include "internal/base/context.h"
#include "internal/base/random.h"
#include "internal/mcp/connection.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/server.h"

namespace larkpost::mcp {

using json::Value;
using namespace detail;

namespace {

constexpr std::string_view kElicit = "elicitation/create";

// The reason travels as the error's payload, where AsUnanswered finds it. CallEnded maps to
// Cancelled and the other reasons to Refused, so a caller can tell an ended call by kind alone.
base::Error unanswered(Unanswered why, std::string message)
{
    const base::ErrorKind kind = why == Unanswered::CallEnded ? base::ErrorKind::Cancelled : base::ErrorKind::Refused;
    return base::Error::WithPayload(kind, std::move(message), why);
}

// Writes the high half of each byte first, so 32 bytes give 64 digits.
std::string hex(const unsigned char* bytes, std::size_t n)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// The client's answer, a bare elicitation result: an action the protocol
// defines, and with "accept" the form's values.
base::Result<Answer> readResult(const Value& result)
{
    const auto malformed = [] {
        return base::Fail(unanswered(Unanswered::CannotAsk, "the client's answer to the question is not one the "
                                                             "protocol defines"));
    };
    if (!result.is_object()) return malformed();
    auto action = result.find("action");
    if (action == result.end() || !action->is_string()) return malformed();
    Answer out;
    const std::string& word = action->get_ref<const std::string&>();
    if (word == "accept") {
        out.action = Answer::Action::Accept;
    } else if (word == "decline") {
        out.action = Answer::Action::Decline;
    } else if (word == "cancel") {
        out.action = Answer::Action::Cancel;
    } else {
        return malformed();
    }
    // Content that is missing or not an object leaves an empty object, so content is an object
    // whatever the action. Its values are not checked against the question's schema here.
    out.content = Value::object();
    if (auto content = result.find("content"); content != result.end() && content->is_object()) out.content = *content;
    return out;
}

Value elicitParams(const Question& q, bool mode_member)
{
    Value params = Value::object();
    if (mode_member) params["mode"] = "form";
    params["message"] = q.message;
    params["requestedSchema"] = q.schema;
    return params;
}

}  // namespace

const Unanswered* AsUnanswered(const base::Error& err) { return base::FindPayload<Unanswered>(err); }

namespace detail {

bool OffersForms(const Value& capabilities)
{
    if (!capabilities.is_object()) return false;
    auto e = capabilities.find("elicitation");
    if (e == capabilities.end() || !e->is_object()) return false;
    // An empty object is form mode, as it was before there were modes.
    return e->empty() || e->contains("form");
}

std::pair<Value, std::shared_ptr<Waiter>> Asks::Open()
{
    std::lock_guard lock{m_mu};
    Value id = "larkpost-ask-" + std::to_string(m_next++);
    auto waiter = std::make_shared<Waiter>();
    // The key is the id's JSON text, quotes included, so the string "7" and the number 7 would be
    // different keys. Close and Deliver must build it the same way.
    m_waiting[json::Dump(id)] = waiter;
    return {std::move(id), std::move(waiter)};
}

// Closing an id that Deliver has already removed does nothing, which lets Ask close after the wait
// whatever its outcome.
void Asks::Close(const Value& id)
{
    std::lock_guard lock{m_mu};
    m_waiting.erase(json::Dump(id));
}

// The waiter leaves the map under m_mu and is filled under its own mutex, so the two locks are
// never held together. The shared pointer keeps it alive if Ask gives up in between, and a second
// response to the same id finds nothing.
bool Asks::Deliver(const Value& id, Value message)
{
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock{m_mu};
        auto it = m_waiting.find(json::Dump(id));
        if (it == m_waiting.end()) return false;
        waiter = it->second;
        m_waiting.erase(it);
    }
    std::lock_guard lock{waiter->mu};
    waiter->answer = std::move(message);
    waiter->cv.notify_all();
    return true;
}

std::optional<std::string> Rounds::Put(std::string digest, Clock::time_point expires)
{
    uint8_t bytes[32];
    if (!base::RandomBytes(bytes)) return std::nullopt;
    std::string state = hex(bytes, sizeof bytes);
    std::lock_guard lock{m_mu};
    const auto now = Clock::now();
    // Expired rounds go before live ones are pushed out. A late answer whose round was dropped
    // here gets the question again, while one whose round is still held gets TimedOut.
    std::erase_if(m_rounds, [&](const auto& entry) { return entry.second.expires < now; });
    // Stops at 255 entries, so the new round makes at most 256.
    while (m_rounds.size() >= kMaxRounds) {
        auto first = m_rounds.begin();
        for (auto it = m_rounds.begin(); it != m_rounds.end(); ++it) {
            if (it->second.expires < first->second.expires) first = it;
        }
        m_rounds.erase(first);
    }
    m_rounds[state] = Round{std::move(digest), expires};
    return state;
}

// Finding and removing happen under one lock, so of two calls that bring the same handle just one
// gets the round.
std::optional<Rounds::Round> Rounds::Take(const std::string& state)
{
    std::lock_guard lock{m_mu};
    auto it = m_rounds.find(state);
    if (it == m_rounds.end()) return std::nullopt;
    Round round = std::move(it->second);
    m_rounds.erase(it);
    return round;
}

}  // namespace detail

namespace {

// What a stateless answer must match: the call and the question asked.
std::string digestOf(const Asking& a, const Question& q)
{
    // The zero bytes keep the parts apart: without them key "ab" with message "c" would hash like
    // key "a" with message "bc". The timeout is not part of the digest.
    std::string text = a.call;
    for (std::string_view part : {std::string_view{q.key}, std::string_view{q.message}}) {
        text.push_back('\0');
        text.append(part);
    }
    text.push_back('\0');
    text += json::Dump(q.schema);
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return hex(d, sizeof d);
}

base::Result<Answer> askStateless(Asking& a, const Question& q)
{
    const std::string digest = digestOf(a, q);
    // The answer counts only with the handle of a round we put, for this
    // very call and question, within its time; the handle is spent either
    // way.
    if (!a.state.empty() && a.responses.is_object()) {
        auto round = a.rounds->Take(a.state);
        // The client's answers are looked up by the same key under which the question is put
        // below. If the round, the digest or the answer does not fit, control falls through and
        // the question is put again under a new handle.
        auto response = a.responses.find(q.key);
        if (round && round->digest == digest && response != a.responses.end()) {
            if (Rounds::Clock::now() > round->expires) {
                return base::Fail(unanswered(Unanswered::TimedOut, "no answer came within " +
                                                                       std::to_string(q.timeout.count()) + " s"));
            }
            return readResult(*response);
        }
    }
    auto state = a.rounds->Put(digest, Rounds::Clock::now() + q.timeout);
    if (!state) return base::Fail(unanswered(Unanswered::CannotAsk, "the system gave no random bytes to ask with"));
    // This request has no id: it travels inside the call's result, and its answer comes back with
    // the next call.
    Value request = {{"method", std::string{kElicit}}, {"params", elicitParams(q, /*mode_member=*/true)}};
    Value put = Value::object();
    put["inputRequests"] = Value{{q.key, std::move(request)}};
    put["requestState"] = std::move(*state);
    {
        // callTool takes this value once the handler has returned. A later question in the same
        // call replaces an earlier one.
        std::lock_guard lock{a.mu};
        a.put = std::move(put);
    }
    return base::Fail(unanswered(Unanswered::Put, "the question is put to the client, which calls again with the "
                                                  "answer"));
}

}  // namespace

base::Result<Answer> CallRequest::Ask(const Question& q) const
{
    if (!m_asking || !m_asking->can_ask) {
        return base::Fail(unanswered(Unanswered::CannotAsk,
                                     "the client cannot ask its user: it did not declare the elicitation capability "
                                     "(form mode)"));
    }
    Asking& a = *m_asking;
    // Must come before the session path, because asks and conn are not set for a stateless call.
    if (a.stateless) return askStateless(a, q);

    const base::Ctx call = m_ctx ? m_ctx : base::Context::Background();
    if (call->Done()) return base::Fail(unanswered(Unanswered::CallEnded, "the call ended before the question"));
    // Opened before writing, since the answer may reach Deliver on another thread before Write has
    // returned.
    auto opened = a.asks->Open();
    const Value id = std::move(opened.first);
    const std::shared_ptr<Waiter> waiter = std::move(opened.second);
    if (!a.conn->Write(Request(id, kElicit, elicitParams(q, a.mode_member)))) {
        a.asks->Close(id);
        return base::Fail(unanswered(Unanswered::CallEnded, "the connection to the client ended"));
    }
    // Ends at the timeout or with the call, whichever comes first; asking call itself afterwards
    // tells the two apart.
    const base::Ctx limit = base::Context::WithTimeout(call, q.timeout);
    std::optional<Value> message;
    {
        // Declared before the wait's lock, so it is removed after the lock
        // is released: its callback takes the same lock.
        base::ScopedOnDone wake{limit, [w = waiter] {
                                    std::lock_guard lock{w->mu};
                                    w->cv.notify_all();
                                }};
        std::unique_lock lock{waiter->mu};
        // The predicate is tested before sleeping, so an answer that came between the write and
        // this wait is not missed.
        waiter->cv.wait(lock, [&] { return waiter->answer.has_value() || limit->Done(); });
        message = std::move(waiter->answer);
    }
    a.asks->Close(id);
    // An answer that is there wins even if the time ran out or the call ended meanwhile.
    if (!message) {
        // Read once, so that the notice to the client and the returned error give the same cause.
        const bool ended = call->Done();
        // The client may stop showing the question: nobody waits for it.
        a.conn->Write(Notification("notifications/cancelled",
                                   Value{{"requestId", id},
                                         {"reason", ended ? "the tool call ended" : "no answer in time"}}));
        if (ended) return base::Fail(unanswered(Unanswered::CallEnded, "the call ended while the question waited"));
        return base::Fail(unanswered(Unanswered::TimedOut,
                                     "no answer came within " + std::to_string(q.timeout.count()) + " s"));
    }
    // handleMessage delivers objects with a result or an error; if both are there the error
    // counts. Just its integer code goes into the message, not the client's text.
    if (auto err = message->find("error"); err != message->end()) {
        std::string code = "no code";
        if (err->is_object()) {
            if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) code = "code " + json::Dump(*c);
        }
        return base::Fail(unanswered(Unanswered::CannotAsk, "the client could not ask its user (error, " + code + ")"));
    }
    auto result = message->find("result");
    return readResult(result == message->end() ? Value{} : *result);
}

}  // namespace larkpost::mcp
