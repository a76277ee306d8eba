#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/wipe.h"
#include "internal/fs/fs.h"
#include "internal/fs/posix.h"

namespace larkpost::fs {

namespace {

// The files read here hold keys and money, so no copy of their bytes is left
// behind in freed memory: growing the buffer wipes the old one.
void growWiping(std::string& buf, size_t used, size_t new_size)
{
    std::string bigger(new_size, '\0');
    std::memcpy(bigger.data(), buf.data(), used);
    base::Wipe(buf);
    buf.swap(bigger);
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes)
{
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // only a regular file is then read.
    detail::Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (fd.get() < 0) {
        int err = errno;
        return base::Fail(detail::Errno("open", path, err, err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Io));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(detail::Errno("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrorKind::Io, "read " + path + ": not a regular file");

    // One byte beyond the limit tells an over-long file from a full one, also
    // when the file grows after fstat (and files in /proc report size 0).
    const size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    std::string buf(std::min(cap, std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 512)), '\0');
    size_t got = 0;
    while (true) {
        if (got == buf.size()) {
            if (got == cap) break;
            growWiping(buf, got, buf.size() > cap / 2 ? cap : buf.size() * 2);
        }
        ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            base::Wipe(buf);
            return base::Fail(detail::Errno("read", path, err));
        }
        got += static_cast<size_t>(n);
    }
    if (got > max_bytes) {
        base::Wipe(buf);
        const std::string too_big = "file larger than " + std::to_string(max_bytes) + " bytes";
        return base::Fail(base::Error::WithCause(base::ErrorKind::Io, path + ": " + too_big,
                                                 base::Error{base::ErrorKind::Invalid, too_big}));
    }
    buf.resize(got);
    return buf;
}

base::Status MakeDirs(const std::string& dir, mode_t mode)
{
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return base::Fail(detail::Errno("mkdir", dir, ENOTDIR));
    }
    if (errno != ENOENT) return base::Fail(detail::Errno("mkdir", dir, errno));
    const std::string parent = detail::DirName(dir);
    if (parent != dir) {
        if (auto made = MakeDirs(parent, mode); !made) return made;
    }
    // Another process may create it between the check and here.
    if (::mkdir(dir.c_str(), mode) != 0) {
        int err = errno;
        if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return base::Fail(detail::Errno("mkdir", dir, err));
        }
    }
    return {};
}

}  // namespace larkpost::fs
