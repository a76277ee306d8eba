// Work that may run for minutes says now and then that it goes on: the tool
// server sends the agent's host a progress notification, lest the host's
// request time-out fire; the principal's command writes a line to standard
// error. Both tick on one clock, from one thread each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace larkpost::common {

// Hosts commonly give up on a request after 60 s without news; news every
// few seconds is well within that, and sparse enough not to flood anyone.
inline constexpr auto kTickEvery = std::chrono::seconds(5);

// While it lives, calls tick every kTickEvery (and, with at_start, once at
// once) with the time since it was made. The calls come from a thread of its
// own, never after the destructor returns. When the system gives no thread,
// it never ticks: the work itself still runs.
class Ticker {
public:
    using Tick = std::function<void(std::chrono::steady_clock::duration elapsed)>;

    explicit Ticker(Tick tick, bool at_start = false);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    Tick m_tick;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace larkpost::common
