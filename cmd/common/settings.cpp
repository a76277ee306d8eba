#include "cmd/common/settings.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "client/mail_client.h"
#include "client/key.h"
#include "internal/base/strings.h"
#include "internal/http/escape.h"

namespace larkpost::common {

namespace {

// The variable's value trimmed of white space; "" for unset and blank alike.
std::string setting(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? "" : base::TrimSpace(v);
}

std::string settingOr(const char* name, std::string_view def)
{
    std::string value = setting(name);
    return value.empty() ? std::string{def} : value;
}

}  // namespace

std::string ConfigDir() { return (std::filesystem::path(setting("HOME")) / ".config" / "larkpost").string(); }

client::wallet::Settings ReadWalletSettings(const std::string& config_dir)
{
    client::wallet::Settings out;
    out.File = settingOr("LARKPOST_WALLET_FILE", cashu::wallet::DefaultPath(config_dir));
    out.Mint = http::WithoutTrailingSlashes(settingOr("LARKPOST_MINT", client::wallet::kDefaultMint));
    out.ZapdockURL = http::WithoutTrailingSlashes(settingOr("LARKPOST_ZAPDOCK_URL", client::wallet::kDefaultZapdockURL));
    // Compared as set, not trimmed: only the exact "0" turns it off.
    const char* autopay = std::getenv("LARKPOST_AUTOPAY");
    out.AutoPay = autopay == nullptr || std::string_view{autopay} != "0";
    return out;
}

base::Result<std::chrono::seconds> ParseApprovalTimeout(std::string_view text)
{
    if (text.empty()) return kDefaultApprovalTimeout;
    int64_t n = 0;
    bool ok = text.size() <= 4;  // more digits are more than the most
    for (size_t i = 0; ok && i < text.size(); ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
        n = n * 10 + (text[i] - '0');
    }
    if (!ok || n < 1 || n > kMaxApprovalTimeout.count()) {
        return base::Fail(base::ErrorKind::Invalid, "LARKPOST_APPROVAL_TIMEOUT must be a whole number of seconds from 1 "
                                                    "to " + std::to_string(kMaxApprovalTimeout.count()));
    }
    return std::chrono::seconds{n};
}

Settings ReadSettings()
{
    Settings out;
    out.ConfigDir = ConfigDir();
    out.URL = settingOr("LARKPOST_URL", client::kDefaultBaseURL);
    out.Nsec = setting("LARKPOST_NSEC");
    out.KeyFile = settingOr("LARKPOST_KEY_FILE", client::DefaultKeyFile(out.ConfigDir));
    out.Name = setting("LARKPOST_NAME");
    out.PowKernel = setting("LARKPOST_POW_KERNEL");
    out.ApprovalTimeout = setting("LARKPOST_APPROVAL_TIMEOUT");
    out.Wallet = ReadWalletSettings(out.ConfigDir);
    return out;
}

}  // namespace larkpost::common
