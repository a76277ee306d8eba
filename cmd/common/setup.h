// From the settings to the service clients: how both executables turn what
// they read at start into a key, a mail Client and a wallet service.
#pragma once

#include <memory>
#include <string>

#include "client/mail_client.h"
#include "client/wallet/service.h"
#include "cmd/common/settings.h"
#include "internal/base/error.h"

namespace larkpost::common {

struct Connection {
    std::shared_ptr<const client::Client> c;
    std::shared_ptr<const client::wallet::Service> wallet;
    std::string name;    // preferred mailbox name, trimmed and lower-cased
    std::string notice;  // the new-key notice, empty when the key existed
};

// Finds the key (settings.Nsec, wiped here once read, or the key file) and
// builds the clients. With generate, a missing key file is created with a
// fresh key (the server's first start); without it, a missing key is the
// "no key" error with its advice. The wallet service reads its settings
// again at each use, from the same configuration directory.
[[nodiscard]] base::Result<Connection> Connect(Settings& settings, bool generate);

// The settings both executables read, one per line with its default (the
// files' in config_dir, Settings::ConfigDir), for the --help texts.
std::string SettingsHelp(const std::string& config_dir);

}  // namespace larkpost::common
