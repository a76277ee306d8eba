#include "client/key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include "internal/base/strings.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/nip19.h"

namespace larkpost::client {

namespace {

base::Error Errno(const std::string& op, const std::string& path, int err)
{
    return base::Error{base::ErrorKind::Io, op + " " + path + ": " + std::strerror(err)};
}

// mkdir -p with mode 0700 for every directory it creates.
base::Status MakeDirs(const std::filesystem::path& dir)
{
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto st = MakeDirs(dir.parent_path()); !st) return st;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno("mkdir", dir.string(), errno));
    return {};
}

// An nsec is 63 characters and a hex key 64; this leaves room for any
// surrounding white space a person may add, and nothing else.
constexpr size_t kMaxKeyFileSize = 4096;

base::Error noKey(const std::string& path)
{
    return base::Error{base::ErrorKind::Io,
                       "no key: set LARKPOST_NSEC or write an nsec to " + path + " (larkpost keygen > " + path + ")"};
}

// The whole of a regular key file. Anything else at the path (a directory,
// a device, a FIFO) counts as a key file that cannot be read.
base::Result<std::string> readKeyFile(int fd, const std::string& path)
{
    const base::Error unreadable = noKey(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(unreadable);
    std::string content(kMaxKeyFileSize + 1, '\0');
    size_t got = 0;
    // One byte beyond the limit tells an over-long file from a full one,
    // also when the file grows after fstat.
    while (got < content.size()) {
        ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            OPENSSL_cleanse(content.data(), content.size());
            return base::Fail(unreadable);
        }
        got += static_cast<size_t>(n);
    }
    if (got > kMaxKeyFileSize) {
        OPENSSL_cleanse(content.data(), content.size());
        return base::Fail(base::ErrorKind::Invalid, "key file " + path + " is larger than " +
                                                        std::to_string(kMaxKeyFileSize) +
                                                        " bytes; it should hold only the key");
    }
    content.resize(got);
    return content;
}

}  // namespace

std::string DefaultKeyFile()
{
    std::filesystem::path base;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') base = home;
    return (base / ".config" / "larkpost" / "nsec").string();
}

base::Result<LoadedKey> LoadKey(const std::string& path_in, bool generate)
{
    if (const char* env = std::getenv("LARKPOST_NSEC")) {
        std::string v = base::TrimSpace(env);
        if (!v.empty()) return LoadedKey{v, false};
    }
    const std::string path = path_in.empty() ? DefaultKeyFile() : path_in;

    // Non-blocking, so that a FIFO with no writer cannot hold start-up;
    // only a regular file is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        auto content = readKeyFile(fd, path);
        ::close(fd);
        if (content) {
            std::string key = base::TrimSpace(*content);
            OPENSSL_cleanse(content->data(), content->size());
            return LoadedKey{key, false};
        }
        return tl::unexpected(content.error());
    } else if (errno == ENOENT && generate) {
        if (auto st = MakeDirs(std::filesystem::path(path).parent_path()); !st) return tl::unexpected(st.error());
        nostr::SecretKey sk = nostr::SecretKey::Generate();
        std::string nsec = nostr::EncodeNsec(sk);
        // Exclusive creation, made atomic: the key is written to a private
        // temporary file and then linked into place, which fails if the key
        // file exists. Two processes starting together never both write a
        // key, an existing key is never replaced, and no reader ever sees a
        // half-written file.
        std::string tmp = path + ".tmp-XXXXXX";
        int out = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (out < 0) return base::Fail(Errno("open", path, errno));
        auto discard = [&] { ::unlink(tmp.c_str()); };
        (void)::fchmod(out, 0600);
        std::string line = nsec + "\n";
        size_t off = 0;
        while (off < line.size()) {
            ssize_t w = ::write(out, line.data() + off, line.size() - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                ::close(out);
                discard();
                return base::Fail(Errno("write", path, err));
            }
            off += static_cast<size_t>(w);
        }
        OPENSSL_cleanse(line.data(), line.size());
        (void)::fsync(out);
        (void)::close(out);
        if (::link(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            discard();
            return base::Fail(Errno("open", path, err));
        }
        discard();
        return LoadedKey{nsec, true};
    }
    return base::Fail(noKey(path));
}

}  // namespace larkpost::client
