// Progress notifications for tool calls that may run for minutes (waiting
// for mail, mining the proof of work of mailbox creation). They exist to keep
// the host's request time-out from firing, so they are sparse: a flood would
// only slow the host down.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/mcp/server.h"

namespace larkpost::cmd {

// Hosts commonly give up on a request after 60 s without news; one
// notification every few seconds is well within that.
inline constexpr auto kProgressEvery = std::chrono::seconds(5);

// While it lives, sends a notification every kProgressEvery (and, with
// at_start, one at once) whose value is the seconds since the start, so the
// values grow. Does nothing without a request or when the client gave no
// progress token.
class ProgressTicker {
public:
    ProgressTicker(const mcp::CallRequest* req, std::optional<double> total, std::string message, bool at_start);
    ~ProgressTicker();
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

private:
    void tick() const;

    const mcp::CallRequest* m_req;
    std::optional<double> m_total;
    std::string m_message;
    base::Clock::time_point m_start;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace larkpost::cmd
