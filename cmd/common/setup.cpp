#include "cmd/common/setup.h"

#include "client/key.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"

namespace larkpost::common {

base::Result<Connection> Connect(Settings& settings, bool generate)
{
    auto key = client::LoadKey(settings.Nsec, settings.KeyFile, generate);
    base::Wipe(settings.Nsec);
    if (!key) return tl::unexpected(key.error());
    auto c = client::Client::New(settings.URL, key->key, settings.PowKernel);
    base::Wipe(key->key);
    if (!c) return tl::unexpected(c.error());

    Connection out;
    if (key->generated) {
        out.notice = "larkpost: generated a new key (" + (*c)->Npub() + "). Back it up: losing it loses the mailbox.";
    }
    out.wallet = std::make_shared<const client::wallet::Service>(
        (*c)->Key(), [config_dir = settings.ConfigDir] { return ReadWalletSettings(config_dir); });
    out.c = std::move(*c);
    out.name = base::ToLower(base::TrimUnicodeSpace(settings.Name));
    return out;
}

std::string SettingsHelp(const std::string& config_dir)
{
    // The defaults come from the code that applies them, so the text cannot
    // drift from the behaviour.
    const std::string s = std::string{} +
                          "  LARKPOST_URL          mail service base URL (default " + client::kDefaultBaseURL + ")\n" +
                          "  LARKPOST_NSEC         the key itself (nsec or 64 hex digits); wins over the key file\n" +
                          "  LARKPOST_KEY_FILE     key file (default " + client::DefaultKeyFile(config_dir) + ")\n" +
                          "  LARKPOST_NAME         preferred mailbox name, used when the mailbox is created\n" +
                          "  LARKPOST_AUTOPAY      \"0\" stops the server paying sending invoices from the wallet (default on)\n" +
                          "  LARKPOST_WALLET_FILE  wallet file (default " + cashu::wallet::DefaultPath(config_dir) + ")\n" +
                          "  LARKPOST_MINT         Cashu mint of the wallet (default " + client::wallet::kDefaultMint + ")\n" +
                          "  LARKPOST_ZAPDOCK_URL  Lightning-address service (default " + client::wallet::kDefaultZapdockURL + ")\n" +
                          "  LARKPOST_APPROVAL_TIMEOUT  seconds a payment above the wallet's approval threshold waits\n"
                          "                        for the principal (default " + std::to_string(kDefaultApprovalTimeout.count()) + ")\n" +
                          "  LARKPOST_POW_KERNEL   proof-of-work kernel: portable, shani2, shani3, shani4, avx2 or avx512\n"
                          "                        (default the fastest this CPU runs; one it cannot run is an error)\n";
    return s;
}

}  // namespace larkpost::common
