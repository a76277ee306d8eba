#include "internal/mcp/runner.h"

#include <system_error>

namespace larkpost::mcp::detail {

Runner::~Runner() { Close("server stopped"); }

void Runner::Open()
{
    std::lock_guard lock{m_mu};
    m_root = base::Context::WithCancel(base::Context::Background());
}

void Runner::reap()
{
    std::vector<std::thread> done;
    {
        std::lock_guard lock{m_mu};
        done.swap(m_finished);
    }
    for (auto& t : done) t.join();
}

std::optional<Runner::Refused> Runner::Start(const std::string& key, Body body, Deliver deliver)
{
    reap();
    std::lock_guard lock{m_mu};
    if (m_calls.count(key) != 0) return Refused{Refusal::IdInUse, {}};
    // Threads count, not answers owed: a cancelled call that has not noticed
    // yet still holds its thread.
    if (m_running >= m_max) return Refused{Refusal::Full, {}};
    if (!m_root) m_root = base::Context::WithCancel(base::Context::Background());
    auto call = std::make_shared<Call>();
    call->ctx = base::Context::WithCancel(m_root);
    m_calls[key] = call;
    ++m_running;
    // Started under the lock, so the thread finds its handle set when it ends.
    try {
        call->thread = std::thread(&Runner::run, this, call, key, std::move(body), std::move(deliver));
    } catch (const std::system_error& e) {
        m_calls.erase(key);
        --m_running;
        return Refused{Refusal::NoThread, e.what()};
    }
    return std::nullopt;
}

void Runner::run(std::shared_ptr<Call> call, std::string key, Body body, Deliver deliver)
{
    json::Value answer = body(call->ctx);
    bool keep;
    {
        std::lock_guard lock{m_mu};
        keep = !call->cancelled;
        // From here on a cancellation comes too late, and the key is free.
        if (keep) m_calls.erase(key);
    }
    if (keep) {
        deliver(std::move(answer));
    } else {
        deliver(std::nullopt);
    }
    std::lock_guard lock{m_mu};
    m_finished.push_back(std::move(call->thread));
    --m_running;
    m_cv.notify_all();
}

bool Runner::Cancel(const std::string& key, const std::string& reason)
{
    base::Ctx ctx;
    {
        std::lock_guard lock{m_mu};
        auto it = m_calls.find(key);
        if (it == m_calls.end()) return false;  // unknown or already answered
        it->second->cancelled = true;
        ctx = it->second->ctx;
        // The id is free again: the client no longer waits for it.
        m_calls.erase(it);
    }
    ctx->Cancel(base::Error{base::ErrorKind::Cancelled, reason});
    return true;
}

void Runner::Close(const std::string& reason)
{
    base::Ctx root;
    {
        std::lock_guard lock{m_mu};
        root = m_root;
    }
    if (root) root->Cancel(base::Error{base::ErrorKind::Cancelled, reason});
    {
        std::unique_lock lock{m_mu};
        m_cv.wait(lock, [&] { return m_running == 0; });
    }
    reap();
    std::lock_guard lock{m_mu};
    m_calls.clear();
    m_root.reset();
}

}  // namespace larkpost::mcp::detail
