// The built-in wallet as a service of its own: it holds the agent's key and
// reads the wallet's settings, and answers the wallet tools, whoami's wallet
// entry and the owner's wallet commands. It sets up the agent's Lightning
// address at the Lightning-address service, collects incoming payments and
// pays invoices. The mail service is asked only once, at set-up, for a
// forward of the mailbox's Lightning addresses.
//
// Each operation reads its settings afresh (they are read at each use) and
// opens the wallet from its file; the wallet's own lock keeps concurrent
// operations, in this process or another, from overwriting each other's
// state. Nothing of the wallet is kept between calls; the mint's keyset
// listing and verified keys are, by the mint client layer (KeysetsOf).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/cashu/wallet/wallet.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {
class Zapdock;
}
namespace larkpost::client {
class Client;
}

namespace larkpost::client::wallet {

using base::Ctx;
using base::Result;

// The public Cashu mint a wallet uses unless LARKPOST_MINT names another.
inline constexpr const char* kDefaultMint = "https://mint.minibits.cash/Bitcoin";
// The Lightning-address service unless LARKPOST_ZAPDOCK_URL names another;
// a reserved name, like the mail service's default.
inline constexpr const char* kDefaultZapdockURL = "https://zapdock.example";

// The wallet's settings as the program read them, defaults applied.
struct Settings {
    std::string File;        // LARKPOST_WALLET_FILE
    std::string Mint;        // LARKPOST_MINT, every trailing "/" removed
    std::string ZapdockURL;  // LARKPOST_ZAPDOCK_URL, every trailing "/" removed
    bool AutoPay = true;     // LARKPOST_AUTOPAY is not "0"
};
// Reads the settings anew; called at the start of each operation.
using SettingsReader = std::function<Settings()>;

// The answer of the wallet's set-up.
struct SetupResult {
    std::string LightningAddress;
    std::string Mint;
    bool Locked = false;
    std::string WalletFile;
    std::vector<std::string> Forwarding;
    cashu::wallet::Limits Limits;
    std::string Note;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("lightning_address", &SetupResult::LightningAddress),
                               json::F("mint", &SetupResult::Mint),
                               json::F("payments_locked_to_your_key", &SetupResult::Locked),
                               json::F("wallet_file", &SetupResult::WalletFile),
                               json::F("also_receives_at", &SetupResult::Forwarding, json::OmitEmpty),
                               json::F("Limits", &SetupResult::Limits), json::F("note", &SetupResult::Note));
    }
};

inline constexpr const char* kSetupNote =
    "Optional convenience wallet. Anyone can pay your Lightning address; run wallet balance to collect. Back up "
    "your key file: it restores both mailbox and wallet. The mint is custodial and in beta: keep small amounts only.";

// The answer of the balance query.
struct BalanceResult {
    uint64_t Balance = 0;
    uint64_t Collected = 0;  // sats collected by this query
    std::string LightningAddress;
    cashu::wallet::Limits Limits;
    std::string Warning;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("balance_sats", &BalanceResult::Balance),
                               json::F("collected_now_sats", &BalanceResult::Collected),
                               json::F("lightning_address", &BalanceResult::LightningAddress),
                               json::F("limits", &BalanceResult::Limits),
                               json::F("warning", &BalanceResult::Warning, json::OmitEmpty));
    }
};

inline constexpr std::string_view kCollectWarning = "could not collect all incoming payments: ";

// Who approves a payment that costs more than the principal's threshold.
struct Approval {
    // The principal pays himself (his own command): nothing is asked.
    bool by_principal = false;
    // Puts the payment to the principal and says whether he approved it:
    // an error is his refusal, or the reason he could not be asked, in
    // words for the agent. Called without any wallet lock held, so other
    // operations go on while he decides. Without it, such a payment is
    // refused.
    std::function<base::Status(const Ctx&, const cashu::wallet::ApprovalNeeded&)> ask;
};

class Service {
public:
    Service(nostr::Keypair key, SettingsReader settings);

    // The settings as they are now.
    Settings Current() const { return m_settings(); }
    // npub@host of the Lightning-address service: the agent's Lightning
    // address (the default service's host when the setting has none).
    std::string Address() const;
    // Reads the wallet file; makes no request. Without a file, the
    // not-set-up error (cashu::wallet::kNotSetUp, kind NotFound).
    [[nodiscard]] Result<std::unique_ptr<cashu::wallet::Wallet>> Open() const;
    // The balances and the approval threshold as Open would show them, from
    // the totals at the file's head when they hold for the file (a few
    // kilobytes read instead of every proof); Open's errors.
    [[nodiscard]] Result<cashu::wallet::FileTotals> QuickTotals() const;
    // Opens the wallet file, or creates it with the default limits when
    // there is none (the owner's restore after a lost file).
    [[nodiscard]] Result<std::unique_ptr<cashu::wallet::Wallet>> Create(const Ctx& ctx) const;

    // Creates the wallet file (or opens the one there), registers the mint
    // at the Lightning-address service with incoming payments locked to the
    // key, and with forward asks the mail service to forward the mailbox's
    // Lightning addresses to the new one unless the agent set a forward.
    [[nodiscard]] Result<SetupResult> Setup(const Ctx& ctx, const Client& mail, bool forward) const;
    // Settles what is pending, collects incoming payments and answers the
    // balance; what could not be collected is a warning, not an error.
    [[nodiscard]] Result<BalanceResult> Balance(const Ctx& ctx) const;
    // A payment above the principal's threshold is made once approval
    // approves it, at most at the cost approved; if it would cost more by
    // then, the wallet's ApprovalNeeded refusal is the answer.
    [[nodiscard]] Result<cashu::wallet::PayResult> PayInvoice(const Ctx& ctx, const std::string& invoice,
                                                              const Approval& approval) const;
    // Pays only an invoice of exactly amount sats.
    [[nodiscard]] Result<cashu::wallet::PayResult> PayExact(const Ctx& ctx, const std::string& invoice,
                                                            uint64_t amount, const Approval& approval) const;

private:
    [[nodiscard]] Result<cashu::Zapdock> zapdock(const Settings& settings) const;
    std::string address(const Settings& settings) const;
    // Pays invoice (of exactly `expected` sats unless 0), collecting
    // incoming payments first when the wallet holds less than need.
    [[nodiscard]] Result<cashu::wallet::PayResult> pay(const Ctx& ctx, const std::string& invoice, uint64_t expected,
                                                       uint64_t need, const Approval& approval) const;
    // One attempt of pay, approved up to approved sats.
    [[nodiscard]] Result<cashu::wallet::PayResult> payApproved(const Ctx& ctx, const std::string& invoice,
                                                               uint64_t expected, uint64_t need,
                                                               uint64_t approved) const;

    nostr::Keypair m_key;
    SettingsReader m_settings;
};

}  // namespace larkpost::client::wallet
