// Durable files (temporary stand-in until the full module lands).
#pragma once
#include <sys/types.h>
#include <string>
#include <string_view>
#include "internal/base/context.h"
#include "internal/base/error.h"
namespace larkpost::fs {
[[nodiscard]] base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes = size_t{64} << 20);
[[nodiscard]] base::Status MakeDirs(const std::string& dir, mode_t mode = 0700);
[[nodiscard]] base::Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);
[[nodiscard]] base::Status ReplaceAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
class FileLock {
public:
    [[nodiscard]] static base::Result<FileLock> Acquire(const base::Ctx& ctx, const std::string& lock_path);
    FileLock(FileLock&& o) noexcept : m_fd{o.m_fd} { o.m_fd = -1; }
    FileLock& operator=(FileLock&& o) noexcept { Release(); m_fd = o.m_fd; o.m_fd = -1; return *this; }
    ~FileLock() { Release(); }
    void Release();
private:
    explicit FileLock(int fd) : m_fd{fd} {}
    int m_fd = -1;
};
}
