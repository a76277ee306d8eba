/*
 * Reads whole files, makes directory chains, writes files and holds a lock file, all directly on
 * POSIX descriptors. Failures come back as values: ioErr turns a saved errno into an error, with
 * ENOENT alone mapped to NotFound. Both writers send their data through writeAll and then fsync
 * before closing. Replacing goes through a temporary that is renamed over the target, while
 * exclusive creation opens the target itself.
 */
#include "internal/fs/fs.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
namespace larkpost::fs {
using base::ErrorKind;
namespace {
base::Error ioErr(const std::string& what, const std::string& path, int err)
{
    return base::Error{err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, what + " " + path + ": " + std::strerror(err)};
}
std::string dirOf(const std::string& path)
{
    // "a/b" gives "a"; a bare "b" has an empty parent, so "." keeps the result usable as a
    // directory to open.
    auto p = std::filesystem::path(path).parent_path().string();
    return p.empty() ? "." : p;
}
base::Status writeAll(int fd, std::string_view data)
{
    // write may take fewer bytes than asked: if 4 of 10 go out, the view shrinks to the last 6 and
    // the loop goes on.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) { if (errno == EINTR) continue; return base::Fail(ErrorKind::Io, std::string{"write: "} + std::strerror(errno)); }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}
}
base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(ioErr("open", path, errno));
    std::string out; char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // errno is saved first because close may overwrite it.
        if (n < 0) { if (errno == EINTR) continue; int e = errno; ::close(fd); return tl::unexpected(ioErr("read", path, e)); }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Checked after each append, so a file of exactly max_bytes passes and memory overshoots
        // the limit by at most one buffer.
        if (out.size() > max_bytes) { ::close(fd); return base::Fail(ErrorKind::Io, path + ": file too large"); }
    }
    ::close(fd);
    return out;
}
base::Status MakeDirs(const std::string& dir, mode_t mode)
{
    std::error_code ec;
    std::filesystem::path p(dir);
    std::filesystem::path cur;
    // For "a/b/c" this tries "a", "a/b" and "a/b/c" in turn, parents first.
    for (auto& part : p) {
        cur /= part;
        if (cur.string().empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return tl::unexpected(ioErr("mkdir", cur.string(), errno));
    }
    return {};
}
base::Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) { if (errno == EEXIST) return base::Fail(ErrorKind::Exists, path + " exists"); return tl::unexpected(ioErr("create", path, errno)); }
    auto st = writeAll(fd, data);
    // Skipped after a failed write, so that the first error is the one reported.
    if (st && ::fsync(fd) != 0) st = base::Fail(ErrorKind::Io, "fsync");
    ::close(fd);
    return st;
}
base::Status ReplaceAtomic(const std::string& path, std::string_view data, mode_t mode)
{
    std::random_device rd;
    const std::string dir = dirOf(path);
    // In the target's own directory, because rename cannot cross file systems.
    const std::string tmp = dir + "/." + std::filesystem::path(path).filename().string() + ".tmp-" + std::to_string(rd()) + std::to_string(rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(ioErr("create", tmp, errno));
    auto st = writeAll(fd, data);
    if (st && ::fsync(fd) != 0) st = base::Fail(ErrorKind::Io, "fsync");
    ::close(fd);
    // Only after the fsync, so the name never moves to data that was not synced.
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = tl::unexpected(ioErr("rename", path, errno));
    if (!st) { ::unlink(tmp.c_str()); return st; }
    // The rename changes the directory, which needs its own sync to reach the disk.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) { ::fsync(dfd); ::close(dfd); }
    return {};
}
base::Result<FileLock> FileLock::Acquire(const base::Ctx& ctx, const std::string& lock_path)
{
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tl::unexpected(ioErr("open", lock_path, errno));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock{fd};
        // A held lock and an interrupted call both fall through to the sleep and another try.
        if (errno != EWOULDBLOCK && errno != EINTR) { int e = errno; ::close(fd); return tl::unexpected(ioErr("lock", lock_path, e)); }
        if (!ctx->SleepFor(std::chrono::milliseconds(5))) { ::close(fd); return tl::unexpected(ctx->Err()); }
    }
}
void FileLock::Release()
{
    // Setting -1 makes a second call harmless, even if the number has since been reused.
    if (m_fd >= 0) { ::close(m_fd); m_fd = -1; }
}
}
