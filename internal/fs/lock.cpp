#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/fs/fs.h"
#include "internal/fs/posix.h"

namespace larkpost::fs {

namespace {
// flock has no wait with a time-out, and a blocking flock cannot be
// interrupted by ctx; polling bounds how late a freed lock is noticed.
constexpr auto kFirstPoll = std::chrono::milliseconds(2);
constexpr auto kMaxPoll = std::chrono::milliseconds(50);
}  // namespace

base::Result<FileLock> FileLock::Acquire(const base::Ctx& ctx, const std::string& lock_path)
{
    if (ctx->Done()) return base::Fail(ctx->Err());
    // Never through a link: a planted one would have us create or truncate
    // a file of the attacker's choosing, or lock a file nobody else locks.
    detail::Fd fd{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600)};
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ELOOP) {
            return base::Fail(base::ErrorKind::Io, "open " + lock_path + ": a symbolic link, not a lock file (remove it)");
        }
        return base::Fail(detail::Errno("open", lock_path, err));
    }
    auto poll = std::chrono::duration_cast<base::Clock::duration>(kFirstPoll);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return base::Fail(detail::Errno("lock", lock_path, errno));
        if (!ctx->SleepFor(poll)) return base::Fail(ctx->Err());
        poll = std::min<base::Clock::duration>(poll * 2, kMaxPoll);
    }
    return FileLock{fd.Release()};
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        Release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() { Release(); }

// Closing the only descriptor of the open file description drops the flock.
void FileLock::Release()
{
    if (m_fd >= 0) (void)::close(std::exchange(m_fd, -1));
}

}  // namespace larkpost::fs
