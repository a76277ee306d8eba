// From the environment to a service client: what both executables read at
// start and how they turn it into a key and a Client.
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "internal/base/error.h"

namespace larkpost::common {

struct Connection {
    std::shared_ptr<const client::Client> c;
    std::string name;    // preferred mailbox name, trimmed and lower-cased
    std::string notice;  // the new-key notice, empty when the key existed
};

// Reads LARKPOST_URL, the key (LARKPOST_NSEC or LARKPOST_KEY_FILE) and
// LARKPOST_NAME, and builds the client. With generate, a missing key file
// is created with a fresh key (the server's first start); without it, a
// missing key is the "no key" error with its advice.
[[nodiscard]] base::Result<Connection> Connect(bool generate);

// The settings both executables read, one per line with its default, for
// the --help texts.
std::string SettingsHelp();

}  // namespace larkpost::common
