// The program's settings: read from the environment once at start, by this
// file alone, and handed down to the layers that use them. The wallet's part
// is read again at each use (the README promises that), through the same
// reader.
//
// One rule for every value: white space around it is removed, and a value
// that leaves nothing counts as unset. LARKPOST_AUTOPAY alone is compared as
// set: its documented switch is the exact value "0" (" 0" leaves automatic
// payment on).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/wallet/service.h"

namespace larkpost::common {

struct Settings {
    std::string ConfigDir;  // $HOME/.config/larkpost (relative without a home)
    std::string URL;        // LARKPOST_URL, or the mail service's default
    std::string Nsec;       // LARKPOST_NSEC, "" when unset; a secret
    std::string KeyFile;    // LARKPOST_KEY_FILE, or the key file in ConfigDir
    std::string Name;       // LARKPOST_NAME, trimmed only
    std::string PowKernel;  // LARKPOST_POW_KERNEL, "" for the fastest
    std::string ApprovalTimeout;  // LARKPOST_APPROVAL_TIMEOUT, as given (ParseApprovalTimeout)
    client::wallet::Settings Wallet;
};

// How long a payment above the wallet's approval threshold waits for the
// principal's answer, unless LARKPOST_APPROVAL_TIMEOUT says otherwise.
inline constexpr std::chrono::seconds kDefaultApprovalTimeout{300};
inline constexpr std::chrono::seconds kMaxApprovalTimeout{3600};
// The setting's seconds: a whole number from 1 to kMaxApprovalTimeout, or
// the default when unset.
[[nodiscard]] base::Result<std::chrono::seconds> ParseApprovalTimeout(std::string_view text);

// Reads every setting.
Settings ReadSettings();
// $HOME/.config/larkpost, where the key file and the wallet file are by
// default; relative to the working directory without a home.
std::string ConfigDir();
// Reads the wallet's settings alone, as ReadSettings does, the default file
// in config_dir (Settings::ConfigDir): what the wallet service calls at each
// use.
client::wallet::Settings ReadWalletSettings(const std::string& config_dir);

}  // namespace larkpost::common
