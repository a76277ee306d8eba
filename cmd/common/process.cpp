#include "cmd/common/process.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace larkpost::common {

base::Result<StandardStreams> OpenStandardStreams()
{
    StandardStreams out;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is fd itself, as the ones below it are open
        // by now; dup2 only covers a runtime that opened something before main.
        int got = open("/dev/null", O_RDWR);
        if (got < 0) {
            return base::Fail(base::ErrorKind::Io, "larkpost-mcp: opening /dev/null for descriptor " +
                                                       std::to_string(fd) + ": " + std::strerror(errno));
        }
        if (got != fd && dup2(got, fd) != fd) {
            const int err = errno;
            close(got);
            return base::Fail(base::ErrorKind::Io, "larkpost-mcp: placing /dev/null on descriptor " +
                                                       std::to_string(fd) + ": " + std::strerror(err));
        }
        if (got != fd) close(got);
        if (fd == STDOUT_FILENO) out.stdout_was_closed = true;
    }
    return out;
}

base::Status ForbidDumps()
{
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return base::Fail(base::ErrorKind::Io, std::string("larkpost-mcp: forbidding core dumps: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace larkpost::common
