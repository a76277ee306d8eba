/*
 * Moves bytes between the server and its client, over a pair of descriptors or through buffers in
 * memory. In both transports Read waits for input or an interruption, and an interruption wins
 * over waiting input and stays in force for later reads. FdTransport waits in poll on the input
 * and on a pipe of its own that Interrupt writes to. MemoryTransport keeps both directions under
 * one mutex and one condition variable; the client's side calls Send and NextLine where the server
 * calls Read and Write.
 */
#include "internal/mcp/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace larkpost::mcp {

namespace {

base::Error Interrupted() { return base::Error{base::ErrorKind::Cancelled, "mcp: reading input: interrupted"}; }

}  // namespace

// ---- FdTransport ----------------------------------------------------------------

FdTransport::FdTransport(int in_fd, int out_fd) : m_in{in_fd}, m_out{out_fd}
{
    int fds[2];
    // Non-blocking, so that Interrupt cannot hang on a full pipe. On failure both ends stay -1,
    // which Ok reports.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wake_read = fds[0];
        m_wake_write = fds[1];
    }
}

FdTransport::~FdTransport()
{
    if (m_wake_read >= 0) close(m_wake_read);
    if (m_wake_write >= 0) close(m_wake_write);
}

base::Result<std::size_t> FdTransport::Read(std::span<char> buf)
{
    for (;;) {
        pollfd fds[2] = {{m_in, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return base::Fail(base::ErrorKind::Transport, std::string("mcp: waiting for input: ") + std::strerror(errno));
        }
        // The wake byte is never drained: once interrupted, always.
        if (fds[1].revents != 0) return base::Fail(Interrupted());
        if (fds[0].revents & POLLNVAL) return base::Fail(base::ErrorKind::Transport, "mcp: reading input: bad file descriptor");
        if (fds[0].revents == 0) continue;
        // A hang-up lands here too: read still delivers what is left and then 0, the end of input.
        // An empty buf would also give 0, so callers must pass room for at least one byte.
        ssize_t n = read(m_in, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return base::Fail(base::ErrorKind::Transport, std::string("mcp: reading input: ") + std::strerror(errno));
    }
}

std::optional<std::string> FdTransport::Write(std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        // May take only part: if 4 of 10 bytes go out, the next round offers the other 6.
        ssize_t n = write(m_out, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor: wait until the reader drains it.
            pollfd p{m_out, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return std::strerror(errno);
            continue;
        }
        // A write that takes nothing is reported as EIO, as trying again could loop for ever.
        return std::strerror(n == 0 ? EIO : errno);
    }
    return std::nullopt;
}

void FdTransport::Interrupt()
{
    char byte = 1;
    // The result can be ignored when the pipe is full, since the bytes in it already wake the
    // reader.
    [[maybe_unused]] ssize_t n = write(m_wake_write, &byte, 1);
}

// ---- MemoryTransport ------------------------------------------------------------

bool MemoryTransport::Send(std::string_view bytes)
{
    std::unique_lock lock{m_mu};
    while (!bytes.empty()) {
        m_cv.wait(lock, [&] { return m_in_closed || m_in.size() < m_capacity; });
        // Part of bytes may already be queued by then.
        if (m_in_closed) return false;
        // With an empty queue of the default capacity, 65536, sending 100000 bytes queues 65536,
        // and the other 34464 follow as Read makes room.
        size_t n = std::min(bytes.size(), m_capacity - m_in.size());
        m_in.insert(m_in.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes.remove_prefix(n);
        m_cv.notify_all();
    }
    return true;
}

void MemoryTransport::CloseInput()
{
    std::lock_guard lock{m_mu};
    m_in_closed = true;
    m_cv.notify_all();
}

std::optional<std::string> MemoryTransport::NextLine(std::chrono::milliseconds timeout)
{
    std::unique_lock lock{m_mu};
    auto has_line = [&] { return m_out.find('\n') != std::string::npos; };
    // Lines written before the close are still handed out; a last piece without a line feed is
    // not.
    if (!m_cv.wait_for(lock, timeout, [&] { return has_line() || m_out_closed; }) || !has_line()) return std::nullopt;
    size_t nl = m_out.find('\n');
    std::string line = m_out.substr(0, nl);
    m_out.erase(0, nl + 1);
    return line;
}

void MemoryTransport::BreakOutput(std::string reason)
{
    std::lock_guard lock{m_mu};
    m_broken = std::move(reason);
}

void MemoryTransport::CloseOutput()
{
    std::lock_guard lock{m_mu};
    m_out_closed = true;
    m_cv.notify_all();
}

base::Result<std::size_t> MemoryTransport::Read(std::span<char> buf)
{
    std::unique_lock lock{m_mu};
    m_cv.wait(lock, [&] { return m_interrupted || m_in_closed || !m_in.empty(); });
    if (m_interrupted) return base::Fail(Interrupted());
    // Closed and drained gives n = 0, the end of input.
    size_t n = std::min(buf.size(), m_in.size());
    std::copy_n(m_in.begin(), n, buf.begin());
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(n));
    m_cv.notify_all();
    return n;
}

std::optional<std::string> MemoryTransport::Write(std::string_view text)
{
    std::lock_guard lock{m_mu};
    if (m_broken) return *m_broken;
    m_out.append(text);
    m_cv.notify_all();
    return std::nullopt;
}

void MemoryTransport::Interrupt()
{
    std::lock_guard lock{m_mu};
    m_interrupted = true;
    m_cv.notify_all();
}

}  // namespace larkpost::mcp
