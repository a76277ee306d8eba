#include "client/wallet.h"

#include <cstdlib>

#include "client/cashu/zapdock.h"
#include "client/client.h"
#include "internal/base/strings.h"
#include "internal/http/escape.h"
#include "internal/http/excerpt.h"

namespace larkpost::client {

namespace wallet = cashu::wallet;

namespace {

bool isSchemeChar(char c, bool first)
{
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A port after the host: digits only, possibly none ("host:" is allowed).
bool validPort(std::string_view host)
{
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return true;
    for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Opens the wallet, collecting incoming payments first when it holds less
// than `need`; what the collection brings or fails with is not reported,
// the payment's own outcome tells.
Result<std::unique_ptr<wallet::Wallet>> openToPay(const Client& c, const Ctx& ctx, uint64_t need)
{
    auto w = c.OpenWallet();
    if (!w) return w;
    if ((*w)->Balance() < need) {
        if (auto z = c.Zapdock()) (void)(*w)->Claim(ctx, *z, {WalletMint()});
    }
    return w;
}

// Paid quotes the service listed at other mints: what they are worth and
// where, for the agent's warning. The mint URLs are the service's text, so
// each is cut short; a few mints are named, the rest counted.
std::string elsewhereWarning(const std::vector<wallet::ElsewhereQuotes>& elsewhere)
{
    constexpr size_t kNamed = 3;
    constexpr size_t kURL = 120;
    std::string out = "not collected, listed at a mint that is not this wallet's (it was not contacted): ";
    for (size_t i = 0; i < elsewhere.size() && i < kNamed; ++i) {
        const auto& e = elsewhere[i];
        if (i > 0) out += "; ";
        out += std::to_string(e.Sats) + " sats in " + std::to_string(e.Quotes) + (e.Quotes == 1 ? " quote" : " quotes") +
               " at " + http::Excerpt(e.Mint, kURL);
    }
    if (elsewhere.size() > kNamed) out += "; and " + std::to_string(elsewhere.size() - kNamed) + " more mints";
    return out;
}

}  // namespace

std::string envOr(const char* name, std::string_view def)
{
    const char* v = std::getenv(name);
    std::string value = v == nullptr ? "" : base::TrimSpace(v);
    return value.empty() ? std::string{def} : value;
}

std::string WalletFile() { return envOr("LARKPOST_WALLET_FILE", wallet::DefaultPath()); }
std::string WalletMint() { return http::WithoutTrailingSlashes(envOr("LARKPOST_MINT", kDefaultMint)); }
std::string ZapdockURL() { return http::WithoutTrailingSlashes(envOr("LARKPOST_ZAPDOCK_URL", kDefaultZapdockURL)); }

std::string URLHost(std::string_view text)
{
    // scheme ":" "//" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
    size_t i = 0;
    while (i < text.size() && isSchemeChar(text[i], i == 0)) ++i;
    if (i == 0 || i >= text.size() || text[i] != ':') return "";
    std::string_view rest = text.substr(i + 1);
    if (!rest.starts_with("//")) return "";
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!validPort(authority)) return "";
    return std::string{authority};
}

Result<cashu::Zapdock> Client::Zapdock() const { return cashu::NewZapdock(ZapdockURL(), m_key.Secret()); }

std::string Client::ZapdockAddress() const
{
    std::string host = URLHost(ZapdockURL());
    if (host.empty()) host = URLHost(kDefaultZapdockURL);
    return Npub() + "@" + host;
}

Result<std::unique_ptr<wallet::Wallet>> Client::OpenWallet() const
{
    return wallet::Wallet::Open(WalletFile(), m_key.Secret());
}

Result<WalletSetup> Client::SetupWallet(const Ctx& ctx, bool forward) const
{
    const std::string mint = WalletMint();
    // The file comes first: a set-up that fails further on leaves it for the
    // next attempt, which opens it unchanged.
    auto w = wallet::Wallet::Create(ctx, WalletFile(), m_key.Secret(), mint);
    if (!w) return tl::unexpected(std::move(w.error()));

    auto z = Zapdock();
    if (!z) return tl::unexpected(std::move(z.error()));
    if (auto st = z->SetMint(ctx, mint); !st) {
        return tl::unexpected(Error::Wrap("zapdock: set mint: ", std::move(st.error())));
    }
    if (auto st = z->SetLock(ctx); !st) {
        // Unlocked quotes can be minted by whoever learns their ids: no
        // wallet is set up to receive that way.
        std::string msg = "zapdock: lock payments to your key: " + st.error().message() +
                          " (refusing to continue unlocked)";
        return tl::unexpected(Error::WithCause(ErrorKind::Generic, std::move(msg), std::move(st.error())));
    }
    // A service that cannot show the account is trusted to have applied
    // both; one that shows other settings is not.
    if (auto user = z->User(ctx)) {
        if (!user->LockQuote || http::WithoutTrailingSlashes(user->MintURL) != mint) {
            return base::Fail(ErrorKind::Refused, "zapdock did not apply settings (mint " + user->MintURL +
                                                      ", locked " + (user->LockQuote ? "true" : "false") + ")");
        }
    }

    WalletSetup out;
    out.LightningAddress = ZapdockAddress();
    out.Mint = mint;
    out.Locked = true;
    out.WalletFile = (*w)->Path();
    out.Limits = (*w)->Limits();
    out.Note = kWalletSetupNote;
    if (forward) {
        // Best effort: the wallet works without it, and a forward the agent
        // set itself is never replaced.
        if (auto box = Mailbox(ctx)) {
            if (box->Lightning) {
                out.Forwarding = box->Lightning->Addresses;
            } else if (auto updated = SetLightning(ctx, out.LightningAddress); updated && updated->Lightning) {
                out.Forwarding = updated->Lightning->Addresses;
            }
        }
    }
    return out;
}

Result<WalletStatus> Client::WalletBalance(const Ctx& ctx) const
{
    auto w = OpenWallet();
    if (!w) return tl::unexpected(std::move(w.error()));
    WalletStatus out;
    out.LightningAddress = ZapdockAddress();
    out.Limits = (*w)->Limits();
    // What Settle cannot decide now stays pending for the next call.
    (void)(*w)->Settle(ctx);
    if (auto z = Zapdock()) {
        wallet::ClaimResult claimed = (*w)->Claim(ctx, *z, {WalletMint()});
        out.Collected = claimed.Sats;
        if (claimed.Err) out.Warning = std::string{kCollectWarning} + claimed.Err->message();
        if (!claimed.Elsewhere.empty()) {
            if (!out.Warning.empty()) out.Warning += "; ";
            out.Warning += elsewhereWarning(claimed.Elsewhere);
        }
    } else {
        out.Warning = std::string{kCollectWarning} + z.error().message();
    }
    out.Balance = (*w)->Balance();
    return out;
}

Result<wallet::PayResult> Client::PayInvoice(const Ctx& ctx, const std::string& invoice) const
{
    auto w = openToPay(*this, ctx, 1);
    if (!w) return tl::unexpected(std::move(w.error()));
    return (*w)->Pay(ctx, invoice);
}

Result<wallet::PayResult> Client::PayExact(const Ctx& ctx, const std::string& invoice, uint64_t amount) const
{
    auto w = openToPay(*this, ctx, amount);
    if (!w) return tl::unexpected(std::move(w.error()));
    return (*w)->PayExact(ctx, invoice, amount);
}

}  // namespace larkpost::client
