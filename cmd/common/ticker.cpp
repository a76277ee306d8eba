#include "cmd/common/ticker.h"

#include <system_error>
#include <utility>

namespace larkpost::common {

Ticker::Ticker(Tick tick, bool at_start) : m_tick{std::move(tick)}, m_start{std::chrono::steady_clock::now()}
{
    if (at_start) m_tick(std::chrono::steady_clock::now() - m_start);
    try {
        m_thread = std::thread([this] {
            std::unique_lock lock{m_mu};
            while (!m_cv.wait_for(lock, kTickEvery, [this] { return m_stop; })) {
                lock.unlock();
                m_tick(std::chrono::steady_clock::now() - m_start);
                lock.lock();
            }
        });
    } catch (const std::system_error&) {
        // No thread, no periodic news.
    }
}

Ticker::~Ticker()
{
    {
        std::lock_guard lock{m_mu};
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace larkpost::common
