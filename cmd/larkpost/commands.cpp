#include "cmd/larkpost/commands.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "client/key.h"
#include "client/wallet/service.h"
#include "cmd/common/settings.h"
#include "cmd/common/setup.h"
#include "cmd/common/ticker.h"
#include "cmd/common/version.h"
#include "cmd/common/whoami.h"
#include "internal/nostr/keys.h"
#include "internal/base/strings.h"
#include "internal/base/wipe.h"
#include "internal/nostr/nip19.h"

namespace larkpost::cli {

namespace wallet = cashu::wallet;
using base::Ctx;
using base::Error;
using base::Result;

namespace {

// ---- Records of the commands that have no tool of their own -----------------

struct keyFileOut {
    std::string KeyFile;
    std::string Npub;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("key_file", &keyFileOut::KeyFile), json::F("npub", &keyFileOut::Npub));
    }
};

struct pendingOut {
    std::string Mint;
    std::string MeltQuote;
    uint64_t Sats = 0;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("mint", &pendingOut::Mint), json::F("melt_quote", &pendingOut::MeltQuote),
                               json::F("sats", &pendingOut::Sats));
    }
};

struct historyOut {
    std::vector<wallet::Spend> Spends;  // the last 24 hours
    uint64_t Spent = 0;
    wallet::Limits Limits;
    std::vector<pendingOut> Pending;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("spends", &historyOut::Spends),
                               json::F("spent_last_24h_sats", &historyOut::Spent),
                               json::F("limits", &historyOut::Limits), json::F("pending", &historyOut::Pending));
    }
};

struct restoreOut {
    uint64_t Restored = 0;  // sats the file did not hold before
    uint64_t Proofs = 0;    // unspent proofs found, held before or not
    uint64_t Keysets = 0;
    uint64_t Balance = 0;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("restored_sats", &restoreOut::Restored),
                               json::F("unspent_proofs", &restoreOut::Proofs),
                               json::F("keysets_scanned", &restoreOut::Keysets),
                               json::F("balance_sats", &restoreOut::Balance));
    }
};

// ---- Output -------------------------------------------------------------------

void print(const std::string& text) { std::fputs(text.c_str(), stdout); }

int failed(const Error& err)
{
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return kFailed;
}

template <class T>
void printJSON(const T& record)
{
    print(json::Pretty(json::ToValue(record)) + "\n");
}

std::string sats(uint64_t n) { return std::to_string(n) + " sats"; }

std::string limitsLine(const wallet::Limits& l)
{
    std::string line = "limits: " + sats(l.PerPayment) + " per payment, " + sats(l.PerDay) + " per 24 hours";
    if (l.ConfirmAbove) line += "; the agent's payments above " + sats(*l.ConfirmAbove) + " wait for your approval";
    return line + "\n";
}

std::string utc(int64_t unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    char buf[32];
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return std::to_string(unix_seconds);
    }
    return buf;
}

// Says on standard error every few seconds that the work goes on: a restore
// asks the mint for batch after batch and may take a while on a wallet with
// a long history.
common::Ticker stillWorking(std::string what)
{
    return common::Ticker{[what = std::move(what)](std::chrono::steady_clock::duration elapsed) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        std::fprintf(stderr, "%s (%lld s)\n", what.c_str(), static_cast<long long>(secs));
    }};
}

// ---- Commands -----------------------------------------------------------------

int keygen(const Command& cmd)
{
    if (cmd.out_path.empty()) {
        nostr::SecretKey sk = nostr::SecretKey::Generate();
        std::string nsec = nostr::EncodeNsec(sk);
        if (cmd.json) {
            json::Value v = json::Value::object();
            v["nsec"] = nsec;
            std::string text = json::Pretty(v) + "\n";
            print(text);
            base::Wipe(text);
            auto& copy = v["nsec"].get_ref<std::string&>();
            base::Wipe(copy);
        } else {
            print(nsec);
            print("\n");
        }
        base::Wipe(nsec);
        return std::fflush(stdout) == 0 ? 0 : kFailed;
    }
    auto nsec = client::CreateKeyFile(cmd.out_path);
    if (!nsec) {
        if (nsec.error().Is(base::ErrorKind::Exists)) {
            return failed(Error{base::ErrorKind::Exists,
                                "larkpost keygen: " + cmd.out_path + " exists; it is never overwritten"});
        }
        return failed(nsec.error());
    }
    auto key = nostr::DecodeNsec(*nsec);
    base::Wipe(*nsec);
    if (!key) return failed(key.error());
    auto pub = nostr::PublicKeyBytes(*key);
    if (!pub) return failed(pub.error());
    keyFileOut out{cmd.out_path, nostr::EncodeNpub(*pub)};
    if (cmd.json) {
        printJSON(out);
    } else {
        print("key file: " + out.KeyFile + "\nnpub: " + out.Npub + "\n");
    }
    return 0;
}

int whoami(const Command& cmd, const client::Client& c, const client::wallet::Service& wallet_service, const std::string& name,
           const Ctx& ctx)
{
    auto box = c.EnsureMailbox(ctx, name);
    if (!box) return failed(box.error());
    const common::whoamiOut out = common::Whoami(c, wallet_service, ctx, box->first);
    if (cmd.json) {
        printJSON(out);
        return 0;
    }
    std::string text = "npub: " + out.Npub + "\n";
    for (const auto& a : out.Addresses) text += "address: " + a + "\n";
    text += "can send: " + std::string{out.CanSend ? "yes" : "no"};
    if (out.CanSend && out.SendPerDay > 0) text += " (" + std::to_string(out.SendPerDay) + " per day)";
    text += "\n";
    const auto entry = out.Lightning.find("built_in_wallet");
    if (entry != out.Lightning.end() && entry->is_object()) {
        text += "wallet: " + entry->value("address", std::string{}) + ", balance " +
                sats(entry->value("balance_sats", uint64_t{0})) + "\n";
    } else {
        // The record's text names the agent's tool; the principal's command is this one.
        text += "wallet: not set up (larkpost wallet setup)\n";
    }
    if (const auto fwd = out.Lightning.find("mailbox_addresses_forward_to");
        fwd != out.Lightning.end() && fwd->is_string()) {
        text += "mailbox addresses forward to: " + fwd->get<std::string>() + "\n";
    }
    print(text);
    return 0;
}

int walletSetup(const Command& cmd, const client::Client& c, const client::wallet::Service& wallet_service,
                const std::string& name, const Ctx& ctx)
{
    // As the tool does: the mailbox first, so its addresses can forward.
    if (auto box = c.EnsureMailbox(ctx, name); !box) return failed(box.error());
    auto out = wallet_service.Setup(ctx, c, cmd.forward);
    if (!out) return failed(out.error());
    if (cmd.json) {
        printJSON(*out);
        return 0;
    }
    std::string text = "lightning address: " + out->LightningAddress + "\nmint: " + out->Mint +
                       "\nwallet file: " + out->WalletFile + "\n";
    for (const auto& a : out->Forwarding) text += "also receives at: " + a + "\n";
    text += limitsLine(out->Limits) + out->Note + "\n";
    print(text);
    return 0;
}

int walletBalance(const Command& cmd, const client::wallet::Service& wallet_service, const Ctx& ctx)
{
    auto out = wallet_service.Balance(ctx);
    if (!out) return failed(out.error());
    if (cmd.json) {
        printJSON(*out);
        return 0;
    }
    std::string text = "balance: " + sats(out->Balance) + "\n";
    if (out->Collected > 0) text += "collected now: " + sats(out->Collected) + "\n";
    text += "lightning address: " + out->LightningAddress + "\n" + limitsLine(out->Limits);
    print(text);
    if (!out->Warning.empty()) std::fprintf(stderr, "warning: %s\n", out->Warning.c_str());
    return 0;
}

int walletPay(const Command& cmd, const client::wallet::Service& wallet_service, const Ctx& ctx)
{
    // The principal is the one typing: his own payment is never asked.
    auto out = wallet_service.PayInvoice(ctx, base::TrimSpace(cmd.bolt11), {.by_principal = true});
    if (!out) {
        if (wallet::AsUnrecordedPayment(out.error())) {
            std::fprintf(stderr, "%s\ndo not pay this invoice again: a later larkpost wallet balance settles it\n",
                         out.error().message().c_str());
            return kFailed;
        }
        return failed(out.error());
    }
    if (cmd.json) {
        printJSON(*out);
    } else if (out->Paid) {
        print("paid " + sats(out->Amount) + " (+" + std::to_string(out->Fee) + " fee)\npreimage: " + out->Preimage +
              "\nbalance: " + sats(out->Balance) + "\n");
    } else {
        print("state: " + out->State + "\nmelt quote: " + out->MeltQuote + "\nbalance: " + sats(out->Balance) + "\n");
    }
    if (out->Paid) return 0;
    const std::string why =
        wallet::ParseQuoteState(out->State) == wallet::QuoteState::Pending
            ? "the payment is pending: a later larkpost wallet balance settles it"
        : out->PendingSats > 0
            ? "the invoice was not paid (" + out->State + "); " + sats(out->PendingSats) +
                  " stay pending until a later larkpost wallet balance checks them at the mint"
            : "the invoice was not paid (" + out->State + ")";
    std::fprintf(stderr, "%s\n", why.c_str());
    return kFailed;
}

int walletLimits(const Command& cmd, const client::wallet::Service& wallet_service, const Ctx& ctx)
{
    auto w = wallet_service.Open();
    if (!w) return failed(w.error());
    const bool change = cmd.per_payment || cmd.per_day || cmd.confirm_above;
    if (change) {
        // Under the lock on a fresh load: a payment running now keeps its
        // proofs and spends, and the file holds the new limits once saved.
        auto st = (*w)->SetLimits(ctx, cmd.per_payment, cmd.per_day, cmd.confirm_above);
        if (!st) return failed(st.error());
    }
    const wallet::Limits& limits = (*w)->Limits();
    if (cmd.json) {
        printJSON(limits);
    } else {
        print(limitsLine(limits));
    }
    return 0;
}

int walletHistory(const Command& cmd, const client::wallet::Service& wallet_service)
{
    auto w = wallet_service.Open();
    if (!w) return failed(w.error());
    historyOut out;
    // Drops the older spends from this in-memory copy only; the file is
    // not written.
    out.Spent = (*w)->SpentToday();
    out.Spends = (*w)->Spends();
    out.Limits = (*w)->Limits();
    for (const auto& p : (*w)->PendingPayments()) out.Pending.push_back(pendingOut{p.Mint, p.MeltQuote, p.Sats});
    if (cmd.json) {
        printJSON(out);
        return 0;
    }
    std::string text = "spent in the last 24 hours: " + sats(out.Spent) + " of " + sats(out.Limits.PerDay) + "\n";
    for (const auto& s : out.Spends) text += "  " + utc(s.At) + "  " + sats(s.Sats) + "\n";
    if (out.Pending.empty()) {
        text += "pending: none\n";
    } else {
        for (const auto& p : out.Pending) text += "pending: " + sats(p.Sats) + ", melt quote " + p.MeltQuote + "\n";
    }
    print(text);
    return 0;
}

int walletRestore(const Command& cmd, const client::wallet::Service& wallet_service, const Ctx& ctx)
{
    auto w = wallet_service.Open();
    const bool fresh = !w && w.error().kind() == base::ErrorKind::NotFound;
    if (fresh) {
        // A lost wallet file: the key alone finds the money again.
        w = wallet_service.Create(ctx);
    }
    if (!w) return failed(w.error());
    if (fresh) {
        // The limits lived in the lost file.
        std::fprintf(stderr, "created %s with the default limits (larkpost wallet limits changes them)\n",
                     (*w)->Path().c_str());
    }
    std::fprintf(stderr, "restoring from the key: scanning %s for the wallet's ecash\n", (*w)->MintURL().c_str());
    Result<wallet::RestoreResult> r = [&] {
        auto ticker = stillWorking("still scanning " + (*w)->MintURL());
        return (*w)->Restore(ctx);
    }();
    if (!r) return failed(r.error());
    restoreOut out{r->Sats, r->Proofs, r->Keysets, (*w)->Balance()};
    if (cmd.json) {
        printJSON(out);
    } else {
        print("restored: " + sats(out.Restored) + " (unspent proofs found: " + std::to_string(out.Proofs) +
              ", keysets scanned: " + std::to_string(out.Keysets) + ")\nbalance: " + sats(out.Balance) + "\n");
    }
    return 0;
}

}  // namespace

int Run(const Command& cmd)
{
    switch (cmd.verb) {
    case Verb::Usage:
        print(UsageText());
        return 0;
    case Verb::Help:
        print(cmd.help);
        return 0;
    case Verb::Version:
        print(std::string{"larkpost "} + common::kVersion + "\n");
        return 0;
    case Verb::Keygen:
        return keygen(cmd);
    default:
        break;
    }
    // Never a fresh key here: the principal asks about the agent's key, and
    // a new one would answer for a mailbox and wallet that are not the
    // agent's.
    common::Settings settings = common::ReadSettings();
    auto conn = common::Connect(settings, /*generate=*/false);
    if (!conn) return failed(conn.error());
    const client::Client& c = *conn->c;
    const client::wallet::Service& wallet_service = *conn->wallet;
    const Ctx ctx = base::Context::Background();
    switch (cmd.verb) {
    case Verb::Whoami: return whoami(cmd, c, wallet_service, conn->name, ctx);
    case Verb::WalletSetup: return walletSetup(cmd, c, wallet_service, conn->name, ctx);
    case Verb::WalletBalance: return walletBalance(cmd, wallet_service, ctx);
    case Verb::WalletPay: return walletPay(cmd, wallet_service, ctx);
    case Verb::WalletLimits: return walletLimits(cmd, wallet_service, ctx);
    case Verb::WalletHistory: return walletHistory(cmd, wallet_service);
    case Verb::WalletRestore: return walletRestore(cmd, wallet_service, ctx);
    default: return kFailed;
    }
}

}  // namespace larkpost::cli
