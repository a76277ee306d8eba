// Questions for the client's user (elicitation): the requests of ours that
// wait for the client's answer under a session, and the questions put as a
// call's result under a stateless revision, until the client calls again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/json/json.h"

namespace larkpost::mcp::detail {

class Connection;

// One request of ours waiting for its answer.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<json::Value> answer;  // the client's whole response message
};

// The requests of ours that wait for an answer, by id. Our ids are strings
// of our own making; the client's ids name its requests, a space of their
// own, so the two never mix.
class Asks {
public:
    // A fresh id, with its waiter registered before the request is written.
    std::pair<json::Value, std::shared_ptr<Waiter>> Open();
    void Close(const json::Value& id);
    // Hands a response to the request that waits for it; false when none
    // does (answered already, given up on, or never ours).
    bool Deliver(const json::Value& id, json::Value message);

private:
    std::mutex m_mu;
    uint64_t m_next = 1;
    std::map<std::string, std::shared_ptr<Waiter>> m_waiting;
};

// Questions put as a stateless call's result. The client echoes the state
// we gave it, an unguessable handle, with the answer; the handle names what
// was asked (a digest of the call and the question) and until when the
// answer counts. A handle is good for one answer.
class Rounds {
public:
    using Clock = std::chrono::steady_clock;
    struct Round {
        std::string digest;
        Clock::time_point expires;
    };
    // Most questions kept at once; beyond it the one that expires first goes
    // (its answer then finds nothing, and the question is put again).
    static constexpr std::size_t kMaxRounds = 256;

    // The handle of a new round (64 hex digits), or nothing when the system
    // gives no random bytes.
    std::optional<std::string> Put(std::string digest, Clock::time_point expires);
    // Removes the round and returns it; nothing for a handle we do not hold.
    std::optional<Round> Take(const std::string& state);

private:
    std::mutex m_mu;
    std::map<std::string, Round> m_rounds;
};

// What one call needs to ask its user.
struct Asking {
    // Whether the client declared form elicitation in a revision that has it.
    bool can_ask = false;

    // Under a session.
    bool mode_member = false;  // the revision's request names "mode": "form"
    std::shared_ptr<Asks> asks;
    std::shared_ptr<Connection> conn;

    // Under a stateless revision.
    bool stateless = false;
    std::shared_ptr<Rounds> rounds;
    std::string call;       // the tool's name and arguments, as text
    json::Value responses;  // the call's inputResponses (an object, or null)
    std::string state;      // the call's requestState
    // What the call answers instead of its result once a question is put.
    std::mutex mu;
    std::optional<json::Value> put;
};

// Whether a client's capabilities offer form elicitation: "elicitation" is
// an object, empty (which means form) or with a "form" member.
bool OffersForms(const json::Value& capabilities);

}  // namespace larkpost::mcp::detail
