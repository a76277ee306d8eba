#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "internal/fs/fs.h"
#include "internal/fs/posix.h"

namespace larkpost::fs {

namespace {

using detail::Errno;
using detail::Fd;
using detail::Step;

// ".<name>.tmp-": what every named temporary of a target begins with.
std::string tempPrefix(const std::string& path) { return "." + detail::BaseName(path) + ".tmp-"; }

std::string joinDir(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// A fresh temporary name in dir. The randomness only makes a collision
// unlikely: safety against a planted file comes from O_EXCL|O_NOFOLLOW and
// from link(), which never follow or replace what is there.
std::string tempName(const std::string& dir, const std::string& path)
{
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        static std::atomic<uint64_t> counter{0};
        r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
    return joinDir(dir, tempPrefix(path) + hex);
}

// How often a taken temporary name is retried before giving up: a second
// collision of 64 random bits means something is planting names.
constexpr int kNameAttempts = 8;

base::Status writeAll(int fd, std::string_view data, const std::string& path)
{
    if (auto st = Step("write"); !st) return st;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Fail(Errno("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

base::Status syncFile(int fd, const std::string& path)
{
    if (auto st = Step("fsync"); !st) return st;
    if (::fsync(fd) != 0) return base::Fail(Errno("sync", path, errno));
    return {};
}

// A new or renamed entry is durable only once its directory is synced.
base::Status syncDir(const std::string& dir)
{
    if (auto st = Step("dirsync"); !st) return st;
    Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.get() < 0) return base::Fail(Errno("open", dir, errno));
    if (::fsync(fd.get()) != 0) return base::Fail(Errno("sync", dir, errno));
    return {};
}

// An unnamed file in dir, or -1 with errno 0 where the file system (or the
// test hook) has no O_TMPFILE and a named temporary must be used instead.
base::Result<int> openUnnamed(const std::string& dir, mode_t mode)
{
    if (!Step("tmpfile")) return -1;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Kernels and file systems without it answer one of these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    return base::Fail(Errno("open", dir, errno));
}

// Gives the unnamed file a name; fails with EEXIST when the name is taken.
// AT_EMPTY_PATH needs a capability most processes lack; the /proc link is
// the documented way for everyone else.
int linkUnnamed(int fd, const std::string& target)
{
    if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
}

// A named temporary of path, opened so that nothing planted at its name is
// followed or reused.
base::Result<std::pair<int, std::string>> openNamed(const std::string& dir, const std::string& path, mode_t mode)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string tmp = tempName(dir, path);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{fd, std::move(tmp)};
        if (errno != EEXIST) return base::Fail(Errno("open", tmp, errno));
    }
    return base::Fail(Errno("open", tempName(dir, path), EEXIST));
}

// Removes the named temporaries of path that a crash left behind. unlink
// never follows a link, so a planted one only loses its name.
void sweepStale(const std::string& dir, const std::string& path)
{
    Fd dfd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dfd.get() < 0) return;  // the write that follows reports it
    DIR* d = ::fdopendir(::dup(dfd.get()));
    if (d == nullptr) return;
    const std::string prefix = tempPrefix(path);
    while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with(prefix)) (void)::unlinkat(dfd.get(), e->d_name, 0);
    }
    ::closedir(d);
}

// Writes and syncs data into a file that has no name yet (or only a
// temporary one).
base::Status fill(int fd, std::string_view data, const std::string& path)
{
    if (auto st = writeAll(fd, data, path); !st) return st;
    return syncFile(fd, path);
}

}  // namespace

base::Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode)
{
    const std::string dir = detail::DirName(path);
    auto unnamed = openUnnamed(dir, mode);
    if (!unnamed) return tl::unexpected(unnamed.error());
    if (*unnamed >= 0) {
        Fd fd{*unnamed};
        if (auto st = fill(fd.get(), data, path); !st) return st;
        if (auto st = Step("link"); !st) return st;
        if (linkUnnamed(fd.get(), path) != 0) {
            return base::Fail(Errno("open", path, errno, errno == EEXIST ? base::ErrorKind::Exists : base::ErrorKind::Io));
        }
    } else {
        auto named = openNamed(dir, path, mode);
        if (!named) return tl::unexpected(named.error());
        Fd fd{named->first};
        const std::string& tmp = named->second;
        // link() below, unlike rename(), fails when the name is taken; the
        // temporary is removed whatever happens.
        auto linked = [&]() -> base::Status {
            if (auto st = fill(fd.get(), data, path); !st) return st;
            if (auto st = Step("link"); !st) return st;
            if (::link(tmp.c_str(), path.c_str()) != 0) {
                return base::Fail(Errno("open", path, errno, errno == EEXIST ? base::ErrorKind::Exists : base::ErrorKind::Io));
            }
            return {};
        }();
        (void)::unlink(tmp.c_str());
        if (!linked) return linked;
    }
    return syncDir(dir);
}

base::Status ReplaceAtomic(const std::string& path, std::string_view data, mode_t mode)
{
    const std::string dir = detail::DirName(path);
    sweepStale(dir, path);
    auto unnamed = openUnnamed(dir, mode);
    if (!unnamed) return tl::unexpected(unnamed.error());
    std::string tmp;
    Fd fd;
    if (*unnamed >= 0) {
        // Written while unnamed, so a crash before the rename leaves nothing
        // behind; the name exists only between link and rename.
        fd.Reset(*unnamed);
        if (auto st = fill(fd.get(), data, path); !st) return st;
        if (auto st = Step("link"); !st) return st;
        for (int attempt = 0;; ++attempt) {
            tmp = tempName(dir, path);
            if (linkUnnamed(fd.get(), tmp) == 0) break;
            if (errno != EEXIST || attempt + 1 == kNameAttempts) return base::Fail(Errno("link", tmp, errno));
        }
    } else {
        auto named = openNamed(dir, path, mode);
        if (!named) return tl::unexpected(named.error());
        fd.Reset(named->first);
        tmp = std::move(named->second);
        if (auto st = fill(fd.get(), data, path); !st) {
            (void)::unlink(tmp.c_str());
            return st;
        }
    }
    fd.Reset();
    auto renamed = [&]() -> base::Status {
        if (auto st = Step("rename"); !st) return st;
        if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(Errno("rename", path, errno));
        return {};
    }();
    if (!renamed) {
        (void)::unlink(tmp.c_str());
        return renamed;
    }
    return syncDir(dir);
}

}  // namespace larkpost::fs
