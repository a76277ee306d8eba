#include "cmd/larkpost-mcp/progress.h"

#include <utility>

namespace larkpost::cmd {

ProgressTicker::ProgressTicker(const mcp::CallRequest* req, std::optional<double> total, std::string message,
                               bool at_start)
{
    if (req == nullptr || !req->HasProgressToken()) return;
    auto tick = [req, total, message = std::move(message)](std::chrono::steady_clock::duration elapsed) {
        req->Progress(std::chrono::duration<double>(elapsed).count(), total, message);
    };
    m_ticker.emplace(std::move(tick), at_start);
}

}  // namespace larkpost::cmd
