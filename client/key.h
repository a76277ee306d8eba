// The agent's identity key and its key file.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace larkpost::client {

struct LoadedKey {
    std::string key;         // nsec or hex text as found
    bool generated = false;  // this call created the key file
};

// The key file's name in the configuration directory (~/.config/larkpost).
std::string DefaultKeyFile(const std::string& config_dir);

// Creates a key file holding a fresh key (nsec and a line feed), the way
// the server does on first start: parent directories 0700, the file created
// exclusively with mode 0600, so an existing file is never replaced. Answers
// the nsec, which the caller wipes.
[[nodiscard]] base::Result<std::string> CreateKeyFile(const std::string& path);

// Finds the key: nsec (the LARKPOST_NSEC setting) when it is not empty,
// else the key file at path (created with a fresh key when it does not exist
// and generate is set). Only a regular file of at most 4096 bytes is read: a
// FIFO, a device or a directory at the path gets the "no key" advice, a
// longer file an error naming its path.
[[nodiscard]] base::Result<LoadedKey> LoadKey(const std::string& nsec, const std::string& path, bool generate);

}  // namespace larkpost::client
