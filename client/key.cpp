#include "client/key.h"

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/base/wipe.h"
#include "internal/fs/fs.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/nip19.h"

namespace larkpost::client {

namespace {

// An nsec is 63 characters and a hex key 64; this leaves room for any
// surrounding white space a person may add, and nothing else.
constexpr size_t kMaxKeyFileSize = 4096;

base::Error noKey(const std::string& path)
{
    return base::Error{base::ErrorKind::Io,
                       "no key: set LARKPOST_NSEC or write an nsec to " + path + " (larkpost keygen -o " + path + ")"};
}

}  // namespace

std::string DefaultKeyFile(const std::string& config_dir) { return (std::filesystem::path(config_dir) / "nsec").string(); }

base::Result<std::string> CreateKeyFile(const std::string& path)
{
    if (auto st = fs::MakeDirs(std::filesystem::path(path).parent_path().string(), 0700); !st) {
        return tl::unexpected(st.error());
    }
    nostr::SecretKey sk = nostr::SecretKey::Generate();
    std::string nsec = nostr::EncodeNsec(sk);
    // Exclusive and atomic: two processes starting together never both
    // write a key, an existing key is never replaced, and no reader ever
    // sees a half-written file.
    std::string line = nsec + "\n";
    auto created = fs::CreateExclusive(path, line, 0600);
    base::Wipe(line);
    if (!created) {
        base::Wipe(nsec);
        return tl::unexpected(created.error());
    }
    return nsec;
}

base::Result<LoadedKey> LoadKey(const std::string& nsec, const std::string& path, bool generate)
{
    if (std::string v = base::TrimSpace(nsec); !v.empty()) return LoadedKey{std::move(v), false};

    // Anything at the path that cannot be read as a small regular file (a
    // directory, a device, a FIFO) counts as a key file that cannot be read,
    // and is never replaced.
    auto content = fs::ReadFile(path, kMaxKeyFileSize);
    if (content) {
        std::string key = base::TrimSpace(*content);
        base::Wipe(*content);
        return LoadedKey{std::move(key), false};
    }
    if (content.error().Is(base::ErrorKind::Invalid)) {
        return base::Fail(base::ErrorKind::Invalid, "key file " + path + " is larger than " +
                                                        std::to_string(kMaxKeyFileSize) +
                                                        " bytes; it should hold only the key");
    }
    if (content.error().kind() == base::ErrorKind::NotFound && generate) {
        auto nsec = CreateKeyFile(path);
        if (!nsec) return tl::unexpected(std::move(nsec.error()));
        return LoadedKey{std::move(*nsec), true};
    }
    return base::Fail(noKey(path));
}

}  // namespace larkpost::client
