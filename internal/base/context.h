// Cancellation and deadlines shared by a tool call and everything it starts.
// A Context is cancelled explicitly, by its parent, or when its deadline
// passes; code that blocks registers a callback or waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace larkpost::base {

class Context;
using Ctx = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
public:
    // The root that is never cancelled.
    static Ctx Background();
    // A child that ends with its parent or when Cancel() is called.
    static Ctx WithCancel(const Ctx& parent);
    // A child that also ends at the deadline (reason: Transport "context deadline exceeded").
    static Ctx WithTimeout(const Ctx& parent, Clock::duration timeout);

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Ends this context and its children; the first reason wins.
    void Cancel(Error reason = Error{ErrorKind::Cancelled, "context canceled"});
    bool Done() const;
    // The reason it ended; a default Error when it has not.
    Error Err() const;
    std::optional<Clock::time_point> Deadline() const { return m_deadline; }

    // Sleeps until the duration passes (true) or the context ends (false).
    bool SleepFor(Clock::duration d) const;
    // Blocks until the context ends.
    void Wait() const;

    // Runs fn once when the context ends (at once if it already has). The
    // callback runs on the cancelling thread and must not block.
    using CallbackId = uint64_t;
    CallbackId OnDone(std::function<void()> fn);
    // After this returns, the callback is not running and never will: when
    // another thread is running it, this waits for it to return, so whatever
    // the callback uses may be destroyed next. (From inside a callback of the
    // same context it does not wait, which would never end.)
    void RemoveCallback(CallbackId id);

private:
    Context() = default;
    void adoptParent(const Ctx& parent);

    mutable std::mutex m_mu;
    mutable std::condition_variable m_cv;
    bool m_done = false;
    Error m_err;
    std::optional<Clock::time_point> m_deadline;
    std::map<CallbackId, std::function<void()>> m_callbacks;
    CallbackId m_next_id = 1;
    CallbackId m_running = 0;             // the callback Cancel is running now
    std::thread::id m_cancelling_thread;  // the thread running the callbacks
    Ctx m_parent;
    CallbackId m_parent_cb = 0;
    std::shared_ptr<struct DeadlineTimer> m_timer;
};

// Keeps a callback registered for the lifetime of a scope.
class ScopedOnDone {
public:
    ScopedOnDone(const Ctx& ctx, std::function<void()> fn) : m_ctx{ctx}, m_id{ctx->OnDone(std::move(fn))} {}
    ~ScopedOnDone() { m_ctx->RemoveCallback(m_id); }
    ScopedOnDone(const ScopedOnDone&) = delete;
    ScopedOnDone& operator=(const ScopedOnDone&) = delete;

private:
    Ctx m_ctx;
    Context::CallbackId m_id;
};

// A mutex whose waiters give up when their context ends, for locks held
// across network calls: a caller that was cancelled, or whose time ran out,
// must not stay queued behind a request that may take minutes.
class CancellableMutex {
public:
    // Owns the lock while it lives.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_mu{std::exchange(other.m_mu, nullptr)} {}
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (m_mu != nullptr) m_mu->unlock();
        }

    private:
        friend class CancellableMutex;
        explicit Guard(CancellableMutex* mu) : m_mu{mu} {}
        CancellableMutex* m_mu;
    };

    CancellableMutex() = default;
    CancellableMutex(const CancellableMutex&) = delete;
    CancellableMutex& operator=(const CancellableMutex&) = delete;

    // Waits for the lock; fails with ctx's error as soon as ctx ends, also
    // when the lock is free but ctx has already ended.
    [[nodiscard]] Result<Guard> Lock(const Ctx& ctx);
    // How many callers wait for the lock now (tests use it to know that a
    // caller has queued).
    size_t Waiting() const;

private:
    void unlock();

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_locked = false;
    size_t m_waiting = 0;
};

}  // namespace larkpost::base
