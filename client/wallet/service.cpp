#include "client/wallet/service.h"

#include "client/cashu/zapdock.h"
#include "client/mail_client.h"
#include "internal/http/escape.h"
#include "internal/http/excerpt.h"
#include "internal/http/url.h"
#include "internal/nostr/nip19.h"

namespace larkpost::client::wallet {

namespace cw = cashu::wallet;
using base::Error;
using base::ErrorKind;

namespace {

// Paid quotes the service listed at other mints: what they are worth and
// where, for the agent's warning. The mint URLs are the service's text, so
// each is cut short; a few mints are named, the rest counted.
std::string elsewhereWarning(const std::vector<cw::ElsewhereQuotes>& elsewhere)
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

Service::Service(nostr::Keypair key, SettingsReader settings) : m_key{std::move(key)}, m_settings{std::move(settings)}
{
}

Result<cashu::Zapdock> Service::zapdock(const Settings& settings) const
{
    return cashu::NewZapdock(settings.ZapdockURL, m_key.Secret());
}

std::string Service::address(const Settings& settings) const
{
    std::string host = http::URLHost(settings.ZapdockURL);
    if (host.empty()) host = http::URLHost(kDefaultZapdockURL);
    return nostr::EncodeNpub(m_key.PublicKey()) + "@" + host;
}

std::string Service::Address() const { return address(Current()); }

Result<std::unique_ptr<cw::Wallet>> Service::Open() const { return cw::Wallet::Open(Current().File, m_key.Secret()); }

Result<cw::FileTotals> Service::QuickTotals() const
{
    return cw::Wallet::QuickTotals(Current().File, m_key.Secret());
}

Result<std::unique_ptr<cw::Wallet>> Service::Create(const Ctx& ctx) const
{
    const Settings settings = Current();
    return cw::Wallet::Create(ctx, settings.File, m_key.Secret(), settings.Mint);
}

Result<SetupResult> Service::Setup(const Ctx& ctx, const Client& mail, bool forward) const
{
    const Settings settings = Current();
    const std::string& mint = settings.Mint;
    // The file comes first: a set-up that fails further on leaves it for the
    // next attempt, which opens it unchanged.
    auto w = cw::Wallet::Create(ctx, settings.File, m_key.Secret(), mint);
    if (!w) return tl::unexpected(std::move(w.error()));

    auto z = zapdock(settings);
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

    SetupResult out;
    out.LightningAddress = address(settings);
    out.Mint = mint;
    out.Locked = true;
    out.WalletFile = (*w)->Path();
    out.Limits = (*w)->Limits();
    out.Note = kSetupNote;
    if (forward) {
        // Best effort: the wallet works without it, and a forward the agent
        // set itself is never replaced.
        if (auto box = mail.Mailbox(ctx)) {
            if (box->Lightning) {
                out.Forwarding = box->Lightning->Addresses;
            } else if (auto updated = mail.SetLightning(ctx, out.LightningAddress); updated && updated->Lightning) {
                out.Forwarding = updated->Lightning->Addresses;
            }
        }
    }
    return out;
}

Result<BalanceResult> Service::Balance(const Ctx& ctx) const
{
    const Settings settings = Current();
    auto w = cw::Wallet::Open(settings.File, m_key.Secret());
    if (!w) return tl::unexpected(std::move(w.error()));
    BalanceResult out;
    out.LightningAddress = address(settings);
    out.Limits = (*w)->Limits();
    // What Settle cannot decide now stays pending for the next call. A file
    // just read with nothing pending and nothing in flight has nothing for
    // it: the lock and a second read of the file are left out (what another
    // call leaves pending meanwhile waits for the next balance, as it would
    // have a moment later).
    if ((*w)->Unsettled()) (void)(*w)->Settle(ctx);
    if (auto z = zapdock(settings)) {
        cw::ClaimResult claimed = (*w)->Claim(ctx, *z, {settings.Mint});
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

Result<cw::PayResult> Service::payApproved(const Ctx& ctx, const std::string& invoice, uint64_t expected,
                                           uint64_t need, uint64_t approved) const
{
    const Settings settings = Current();
    auto w = cw::Wallet::At(settings.File, m_key.Secret());
    // Holding enough, the payment reads the file once, under its lock.
    auto paid = w->PayExactIfHolds(ctx, invoice, expected, need, approved);
    if (!paid) return tl::unexpected(std::move(paid.error()));
    if (*paid) return std::move(**paid);
    // Short of money: collect incoming payments first. What the collection
    // brings or fails with is not reported; the payment's own outcome tells.
    if (auto z = zapdock(settings)) (void)w->Claim(ctx, *z, {settings.Mint});
    return w->PayExact(ctx, invoice, expected, approved);
}

Result<cw::PayResult> Service::pay(const Ctx& ctx, const std::string& invoice, uint64_t expected, uint64_t need,
                                   const Approval& approval) const
{
    if (approval.by_principal) return payApproved(ctx, invoice, expected, need, cw::kPrincipalPays);
    // The wallet refuses a payment above the threshold before anything
    // moves, with what the question needs; the question waits outside the
    // lock, and the second attempt pays no more than was approved.
    auto first = payApproved(ctx, invoice, expected, need, /*approved=*/0);
    if (first) return first;
    const cw::ApprovalNeeded* asked = cw::AsApprovalNeeded(first.error());
    if (!asked || !approval.ask) return first;
    if (auto st = approval.ask(ctx, *asked); !st) return tl::unexpected(std::move(st.error()));
    return payApproved(ctx, invoice, expected, need, asked->Cost);
}

Result<cw::PayResult> Service::PayInvoice(const Ctx& ctx, const std::string& invoice, const Approval& approval) const
{
    return pay(ctx, invoice, /*expected=*/0, /*need=*/1, approval);
}

Result<cw::PayResult> Service::PayExact(const Ctx& ctx, const std::string& invoice, uint64_t amount,
                                        const Approval& approval) const
{
    return pay(ctx, invoice, /*expected=*/amount, /*need=*/amount, approval);
}

}  // namespace larkpost::client::wallet
