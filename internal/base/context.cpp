#include "internal/base/context.h"

#include <queue>
#include <thread>

namespace larkpost::base {

// One background thread fires every deadline of the process. Contexts are
// held weakly so a finished call never waits for its timer.
struct DeadlineTimer {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
};

namespace {

class TimerService {
public:
    static TimerService& Get()
    {
        static TimerService* service = new TimerService;  // lives for the process
        return *service;
    }

    void Add(const std::shared_ptr<DeadlineTimer>& t)
    {
        {
            std::lock_guard lock{m_mu};
            m_queue.push(t);
            if (!m_started) {
                m_started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        m_cv.notify_one();
    }

private:
    struct Later {
        bool operator()(const std::shared_ptr<DeadlineTimer>& a, const std::shared_ptr<DeadlineTimer>& b) const
        {
            return a->when > b->when;
        }
    };

    void run()
    {
        std::unique_lock lock{m_mu};
        for (;;) {
            if (m_queue.empty()) {
                m_cv.wait(lock);
                continue;
            }
            auto next = m_queue.top();
            if (Clock::now() < next->when) {
                m_cv.wait_until(lock, next->when);
                continue;
            }
            m_queue.pop();
            lock.unlock();
            if (auto ctx = next->ctx.lock()) {
                ctx->Cancel(Error{ErrorKind::Transport, "context deadline exceeded"});
            }
            lock.lock();
        }
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::priority_queue<std::shared_ptr<DeadlineTimer>, std::vector<std::shared_ptr<DeadlineTimer>>, Later> m_queue;
    bool m_started = false;
};

}  // namespace

Ctx Context::Background()
{
    static Ctx root{new Context};
    return root;
}

void Context::adoptParent(const Ctx& parent)
{
    m_parent = parent;
    std::weak_ptr<Context> weak = weak_from_this();
    m_parent_cb = parent->OnDone([weak, parent_raw = parent.get()] {
        if (auto self = weak.lock()) self->Cancel(parent_raw->Err());
    });
}

Ctx Context::WithCancel(const Ctx& parent)
{
    Ctx ctx{new Context};
    if (parent) {
        ctx->m_deadline = parent->m_deadline;
        ctx->adoptParent(parent);
    }
    return ctx;
}

Ctx Context::WithTimeout(const Ctx& parent, Clock::duration timeout)
{
    Ctx ctx = WithCancel(parent);
    auto when = Clock::now() + timeout;
    if (!ctx->m_deadline || when < *ctx->m_deadline) ctx->m_deadline = when;
    ctx->m_timer = std::make_shared<DeadlineTimer>(DeadlineTimer{when, ctx});
    TimerService::Get().Add(ctx->m_timer);
    return ctx;
}

Context::~Context()
{
    if (m_parent) m_parent->RemoveCallback(m_parent_cb);
}

void Context::Cancel(Error reason)
{
    {
        std::lock_guard lock{m_mu};
        if (m_done) return;
        m_done = true;
        m_err = std::move(reason);
        m_cancelling_thread = std::this_thread::get_id();
    }
    m_cv.notify_all();
    // One callback at a time, each taken out of the map only when it runs:
    // RemoveCallback then either finds it still waiting (and it never runs)
    // or knows it is running and waits for it. Taking them all out at once
    // would let a callback run after its owner removed it and went away.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock{m_mu};
            if (m_callbacks.empty()) {
                m_running = 0;
                m_cancelling_thread = {};
                break;
            }
            auto first = m_callbacks.begin();
            m_running = first->first;
            fn = std::move(first->second);
            m_callbacks.erase(first);
        }
        fn();
        fn = nullptr;  // what it holds goes before a remover is told it is done
        {
            std::lock_guard lock{m_mu};
            m_running = 0;
        }
        m_cv.notify_all();
    }
}

bool Context::Done() const
{
    std::lock_guard lock{m_mu};
    return m_done;
}

Error Context::Err() const
{
    std::lock_guard lock{m_mu};
    return m_err;
}

bool Context::SleepFor(Clock::duration d) const
{
    std::unique_lock lock{m_mu};
    return !m_cv.wait_for(lock, d, [this] { return m_done; });
}

void Context::Wait() const
{
    std::unique_lock lock{m_mu};
    m_cv.wait(lock, [this] { return m_done; });
}

Context::CallbackId Context::OnDone(std::function<void()> fn)
{
    {
        std::lock_guard lock{m_mu};
        if (!m_done) {
            CallbackId id = m_next_id++;
            m_callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::RemoveCallback(CallbackId id)
{
    if (id == 0) return;
    std::unique_lock lock{m_mu};
    m_callbacks.erase(id);
    if (m_running != id || m_cancelling_thread == std::this_thread::get_id()) return;
    m_cv.wait(lock, [&] { return m_running != id; });
}

Result<CancellableMutex::Guard> CancellableMutex::Lock(const Ctx& ctx)
{
    // Registered before m_mu is taken and removed after it is released: the
    // callback takes m_mu itself (so its wake-up cannot fall between a
    // waiter's test of Done() and its sleep), and it runs at once, on this
    // thread, when ctx has already ended.
    ScopedOnDone wake{ctx, [this] {
                          std::lock_guard l{m_mu};
                          m_cv.notify_all();
                      }};
    std::unique_lock lock{m_mu};
    ++m_waiting;
    m_cv.wait(lock, [&] { return !m_locked || ctx->Done(); });
    --m_waiting;
    if (ctx->Done()) return tl::unexpected(ctx->Err());
    m_locked = true;
    return Guard{this};
}

size_t CancellableMutex::Waiting() const
{
    std::lock_guard lock{m_mu};
    return m_waiting;
}

void CancellableMutex::unlock()
{
    {
        std::lock_guard lock{m_mu};
        m_locked = false;
    }
    m_cv.notify_all();
}

}  // namespace larkpost::base
