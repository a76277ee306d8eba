#include "internal/mcp/connection.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace larkpost::mcp::detail {

Connection::Connection(int out_fd) : m_out{out_fd}
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wake_read = fds[0];
        m_wake_write = fds[1];
    }
}

Connection::~Connection()
{
    if (m_wake_read >= 0) close(m_wake_read);
    if (m_wake_write >= 0) close(m_wake_write);
}

bool Connection::Write(const json::Value& message)
{
    std::string line = json::Dump(message);
    line += '\n';
    std::lock_guard lock{m_mu};
    if (m_closed || m_broken.load()) return false;
    if (writeAll(line)) return true;
    m_failure = std::strerror(errno);
    m_broken.store(true);
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(m_wake_write, &byte, 1);
    return false;
}

bool Connection::writeAll(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(m_out, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor: wait until the reader drains it.
            pollfd p{m_out, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n == 0) errno = EIO;
        return false;
    }
    return true;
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
