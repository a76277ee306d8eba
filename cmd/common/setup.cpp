#include "cmd/common/setup.h"

#include <algorithm>
#include <cstdlib>

#include "client/key.h"
#include "client/wallet.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace larkpost::common {

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
}

}  // namespace

base::Result<Connection> Connect(bool generate)
{
    const std::string url = Env("LARKPOST_URL");
    auto key = client::LoadKey(Env("LARKPOST_KEY_FILE"), generate);
    if (!key) return tl::unexpected(key.error());
    const std::string base = url.empty() ? client::kDefaultBaseURL : url;
    auto c = client::Client::New(base, key->key);
    std::fill(key->key.begin(), key->key.end(), '\0');
    if (!c) return tl::unexpected(c.error());

    Connection out;
    if (key->generated) {
        out.notice = "larkpost: generated a new key (" + (*c)->Npub() + "). Back it up: losing it loses the mailbox.";
    }
    out.c = std::move(*c);
    out.name = base::ToLower(base::TrimUnicodeSpace(Env("LARKPOST_NAME")));
    return out;
}

std::string SettingsHelp()
{
    // The defaults come from the code that applies them, so the text cannot
    // drift from the behaviour.
    const std::string s = std::string{} +
        "  LARKPOST_URL          mail service base URL (default " + client::kDefaultBaseURL + ")\n" +
        "  LARKPOST_NSEC         the key itself (nsec or 64 hex digits); wins over the key file\n" +
        "  LARKPOST_KEY_FILE     key file (default " + client::DefaultKeyFile() + ")\n" +
        "  LARKPOST_NAME         preferred mailbox name, used when the mailbox is created\n" +
        "  LARKPOST_AUTOPAY      \"0\" stops the server paying sending invoices from the wallet (default on)\n" +
        "  LARKPOST_WALLET_FILE  wallet file (default " + cashu::wallet::DefaultPath() + ")\n" +
        "  LARKPOST_MINT         Cashu mint of the wallet (default " + client::kDefaultMint + ")\n" +
        "  LARKPOST_ZAPDOCK_URL  Lightning-address service (default " + client::kDefaultZapdockURL + ")\n" +
        "  LARKPOST_POW_KERNEL   proof-of-work kernel: openssl, shani2, shani3, shani4, avx2 or avx512\n"
        "                        (default the fastest this CPU runs; one it cannot run is an error)\n";
    return s;
}

}  // namespace larkpost::common
