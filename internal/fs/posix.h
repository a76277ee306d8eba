// What the files of this module share: errors from errno, the step hook,
// an owned descriptor and path splitting.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace larkpost::fs::detail {

// "<op> <path>: <strerror>" with the given kind.
base::Error Errno(std::string_view op, const std::string& path, int err, base::ErrorKind kind = base::ErrorKind::Io);

// Runs the test hook for a step; success when none is set.
[[nodiscard]] base::Status Step(std::string_view step);

// Closes the descriptor it owns, errors ignored: every write that matters
// has been synced before.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd{fd} {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int get() const { return m_fd; }
    void Reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// The directory of path ("." for a bare name) and its last component.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace larkpost::fs::detail
