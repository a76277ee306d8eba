#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "internal/mcp/server.h"

namespace larkpost::mcp {

base::Result<int> ClaimStdout()
{
    // Text still buffered in stdio is deliberately not flushed here: it was
    // not protocol, so it follows fd 1 to standard error.
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return base::Fail(base::ErrorKind::Io, std::string("mcp: duplicating standard output: ") + std::strerror(errno));
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        int err = errno;
        close(fd);
        return base::Fail(base::ErrorKind::Io, std::string("mcp: redirecting standard output: ") + std::strerror(err));
    }
    return fd;
}

}  // namespace larkpost::mcp
