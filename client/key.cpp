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

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string content;
        char buf[4096];
        ssize_t n;
        bool ok = true;
        while ((n = ::read(fd, buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            content.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (ok) {
            std::string key = base::TrimSpace(content);
            std::fill(content.begin(), content.end(), '\0');
            return LoadedKey{key, false};
        }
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
        std::fill(line.begin(), line.end(), '\0');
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
    return base::Fail(base::ErrorKind::Io, "no key: set LARKPOST_NSEC or write an nsec to " + path +
                                               " (larkpost keygen > " + path + ")");
}

}  // namespace larkpost::client
