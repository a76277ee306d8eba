#include "internal/fs/posix.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "internal/fs/fs.h"

namespace larkpost::fs {

namespace {
// Atomic so that a test setting it races with nothing a sanitizer reports;
// setting it while files are written is still the test's mistake.
std::atomic<StepHook> g_step_hook{nullptr};
}  // namespace

void SetStepHookForTesting(StepHook hook) { g_step_hook.store(hook); }

namespace detail {

base::Error Errno(std::string_view op, const std::string& path, int err, base::ErrorKind kind)
{
    return base::Error{kind, std::string(op) + " " + path + ": " + std::strerror(err)};
}

base::Status Step(std::string_view step)
{
    StepHook hook = g_step_hook.load();
    return hook == nullptr ? base::Status{} : hook(step);
}

void Fd::Reset(int fd)
{
    if (m_fd >= 0) (void)::close(m_fd);
    m_fd = fd;
}

namespace {
// path without its trailing slashes, except for the root.
std::string_view trimSlashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}
}  // namespace

std::string DirName(const std::string& path)
{
    std::string_view p = trimSlashes(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    p = trimSlashes(p.substr(0, slash));
    return p.empty() ? "/" : std::string(p);
}

std::string BaseName(const std::string& path)
{
    std::string_view p = trimSlashes(path);
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace detail
}  // namespace larkpost::fs
