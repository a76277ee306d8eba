#include "cmd/larkpost-mcp/progress.h"

#include <system_error>

namespace larkpost::cmd {

ProgressTicker::ProgressTicker(const mcp::CallRequest* req, std::optional<double> total, std::string message,
                               bool at_start)
    : m_req{req}, m_total{total}, m_message{std::move(message)}, m_start{base::Clock::now()}
{
    if (m_req == nullptr || !m_req->HasProgressToken()) return;
    if (at_start) tick();
    try {
        m_thread = std::thread([this] {
            std::unique_lock lock{m_mu};
            while (!m_cv.wait_for(lock, kProgressEvery, [this] { return m_stop; })) {
                lock.unlock();
                tick();
                lock.lock();
            }
        });
    } catch (const std::system_error&) {
        // No thread, no periodic news: the call itself still runs.
    }
}

ProgressTicker::~ProgressTicker()
{
    {
        std::lock_guard lock{m_mu};
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void ProgressTicker::tick() const
{
    const double elapsed = std::chrono::duration<double>(base::Clock::now() - m_start).count();
    m_req->Progress(elapsed, m_total, m_message);
}

}  // namespace larkpost::cmd
