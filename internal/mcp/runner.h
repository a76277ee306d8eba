// The threads that run tool calls: one per call, each with a context the
// client can cancel, and no more of them at once than a set figure.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/json/json.h"

namespace larkpost::mcp::detail {

class Runner {
public:
    // What a call computes: its answer.
    using Body = std::function<json::Value(const base::Ctx&)>;
    // Where the answer goes; nothing when the client cancelled the call, which
    // then must never be answered.
    using Deliver = std::function<void(std::optional<json::Value>)>;

    enum class Refusal { IdInUse,
                         Full,
                         NoThread };
    struct Refused {
        Refusal why;
        std::string detail;  // for NoThread: the system's reason
    };

    explicit Runner(std::size_t max_calls) : m_max{max_calls} {}
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    std::size_t MaxCalls() const { return m_max; }

    // Opens a round of calls; contexts of its calls descend from a fresh root.
    void Open();

    // Runs body on a thread of its own, the call known by key (the request
    // id's JSON text) until it is answered or cancelled.
    [[nodiscard]] std::optional<Refused> Start(const std::string& key, Body body, Deliver deliver);

    // The client gave up on the call: its context ends with reason, and its
    // key is free again. False when no such call is waiting for its answer.
    bool Cancel(const std::string& key, const std::string& reason);

    // Ends every call's context with reason and waits until all threads have
    // finished (and delivered what they were not told to drop).
    void Close(const std::string& reason);

private:
    struct Call {
        base::Ctx ctx;
        bool cancelled = false;
        std::thread thread;
    };
    void run(std::shared_ptr<Call> call, std::string key, Body body, Deliver deliver);
    void reap();

    const std::size_t m_max;
    std::mutex m_mu;  // guards everything below
    std::condition_variable m_cv;
    base::Ctx m_root;
    std::map<std::string, std::shared_ptr<Call>> m_calls;  // answer still owed, by key
    std::size_t m_running = 0;                             // threads not yet ended
    std::vector<std::thread> m_finished;                   // ended, to be joined
};

}  // namespace larkpost::mcp::detail
