// Durable files: reading a whole file, creating one exclusively, replacing
// one atomically and an advisory lock file. The key file and the wallet file
// hold secrets and money, so every write here either lands complete and
// synced or leaves what was there before, even across kill -9 or a power cut.
//
// Errors: kind NotFound for a missing file, Exists when an exclusive create
// meets anything at the path, Io for every other failure of the file system;
// messages name the operation and the path ("open /x/nsec: Permission
// denied"), never the content.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkpost::fs {

// The whole file. A symbolic link is followed. Only a regular file is read: a
// FIFO, a device or a directory fails with kind Io (opened non-blocking, so a
// FIFO without a writer cannot hang the caller). A missing file: NotFound. A
// file longer than max_bytes: Io "<path>: file larger than <max_bytes> bytes",
// whose cause has kind Invalid, so a caller can tell a file too big to be
// what it expects from one it could not read. Whatever was read is wiped
// before an error is returned.
[[nodiscard]] base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes = size_t{64} << 20);

// mkdir -p: creates dir and its missing parents with mode (less the umask);
// directories that exist are fine, anything else at a component is an error.
[[nodiscard]] base::Status MakeDirs(const std::string& dir, mode_t mode = 0700);

// Creates path holding data and never replaces anything: kind Exists when
// anything is there, a dangling symbolic link included. The file appears
// complete or not at all: data goes to an unnamed file in the target
// directory (O_TMPFILE), is synced, and is then linked in, which fails when
// the name is taken; the directory is synced last. Where the file system has
// no O_TMPFILE, a uniquely named temporary takes its place and is linked and
// then removed. The file's mode is mode less the umask.
[[nodiscard]] base::Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

// Replaces or creates path so that it always holds either the old content or
// the new, complete: data goes to a fresh temporary in the same directory
// (unnamed until the last moment where O_TMPFILE works, else
// ".<name>.tmp-<random>" opened O_CREAT|O_EXCL|O_NOFOLLOW), is synced, renamed
// over path, and the directory is synced. A failure before the rename leaves
// the old file untouched and removes the temporary. A failure of the final
// directory sync is reported although path already holds the new content:
// its durability is then unknown, so callers treat the write as failed and
// may repeat it. Temporaries of the same target left by a crash are removed
// first, so callers serialise writers of one path (see FileLock): a second
// writer would sweep the first one's temporary.
[[nodiscard]] base::Status ReplaceAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// An exclusive advisory lock (flock) on lock_path, which is created with mode
// 0600 when missing and never deleted. A symbolic link at lock_path is never
// followed: kind Io, "open <lock_path>: a symbolic link, not a lock file".
// Deleting it would let a waiter lock the old file while a newcomer locks
// a new one. Held until Release() or destruction. It excludes other
// processes and other open descriptions of the file in this process alike.
class FileLock {
public:
    // Waits while another holder has the lock, polling with short sleeps on
    // ctx; fails with ctx's error as soon as ctx ends (also when ctx has
    // already ended and the lock is free).
    [[nodiscard]] static base::Result<FileLock> Acquire(const base::Ctx& ctx, const std::string& lock_path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Gives the lock up now; a second call does nothing.
    void Release();

private:
    explicit FileLock(int fd) : m_fd{fd} {}
    int m_fd = -1;
};

// Test hook, called with the name of each step before it runs: "tmpfile"
// (opening an unnamed file), "write", "fsync", "link", "rename" and
// "dirsync". An error fails the operation at that step, as the file system
// would; at "tmpfile" it stands for a file system without O_TMPFILE, so the
// named temporary is used instead. A hook may also end the process there to
// act out a crash. nullptr (the default) turns it off. Set it only while no
// other thread writes files.
using StepHook = base::Status (*)(std::string_view step);
void SetStepHookForTesting(StepHook hook);

}  // namespace larkpost::fs
