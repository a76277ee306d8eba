/*
 * Sends each message as one line, with a single mutex ordering the writes, the closing flag and
 * the stored failure text.
 */
#include "internal/mcp/connection.h"

namespace larkpost::mcp::detail {

bool Connection::Write(const json::Value& message)
{
    // The text is built before locking, so a large message does not hold up other writers
    // meanwhile.
    std::string line = json::Dump(message);
    line += '\n';
    std::lock_guard lock{m_mu};
    if (m_closed || m_broken.load()) return false;
    auto failure = m_transport.Write(line);
    if (!failure) return true;
    m_failure = std::move(*failure);
    m_broken.store(true);
    m_transport.Interrupt();
    return false;
}

std::string Connection::Failure() const
{
    std::lock_guard lock{m_mu};
    return m_failure;
}

void Connection::Close()
{
    std::lock_guard lock{m_mu};
    m_closed = true;
}

}  // namespace larkpost::mcp::detail
