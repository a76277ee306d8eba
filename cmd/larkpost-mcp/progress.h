// Progress notifications for tool calls that may run for minutes (waiting
// for mail, mining the proof of work of mailbox creation). They exist to keep
// the host's request time-out from firing, so they are sparse: a flood would
// only slow the host down.
#pragma once

#include <optional>
#include <string>

#include "cmd/common/ticker.h"
#include "internal/mcp/server.h"

namespace larkpost::cmd {

inline constexpr auto kProgressEvery = common::kTickEvery;

// While it lives, sends a notification every kProgressEvery (and, with
// at_start, one at once) whose value is the seconds since the start, so the
// values grow. Does nothing without a request or when the client gave no
// progress token.
class ProgressTicker {
public:
    ProgressTicker(const mcp::CallRequest* req, std::optional<double> total, std::string message, bool at_start);
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

private:
    std::optional<common::Ticker> m_ticker;
};

}  // namespace larkpost::cmd
