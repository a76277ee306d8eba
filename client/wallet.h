// The bridge between the mail client and the built-in wallet: the wallet's
// settings, the agent's Lightning address at the Lightning-address service,
// setting the wallet up, collecting incoming payments and paying invoices.
// Every operation opens the wallet afresh from its file; the wallet's own
// lock keeps concurrent operations from overwriting each other's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/cashu/wallet/wallet.h"
#include "internal/json/json.h"

namespace larkpost::client {

// The public Cashu mint a wallet uses unless LARKPOST_MINT names another.
inline constexpr const char* kDefaultMint = "https://mint.minibits.cash/Bitcoin";
// The Lightning-address service unless LARKPOST_ZAPDOCK_URL names another;
// a reserved name, like the mail service's default.
inline constexpr const char* kDefaultZapdockURL = "https://zapdock.example";

// The environment variable's value trimmed of white space, or def when that
// leaves nothing (unset and blanks-only alike).
std::string envOr(const char* name, std::string_view def);

// LARKPOST_WALLET_FILE, or the wallet's default path.
std::string WalletFile();
// LARKPOST_MINT, every trailing "/" removed.
std::string WalletMint();
// LARKPOST_ZAPDOCK_URL, every trailing "/" removed.
std::string ZapdockURL();

// The host part of an absolute URL as written (port included, user info
// left out), or "" when text has none: a text without a scheme, such as
// "zapdock.example" or "localhost:8080", has no host part.
std::string URLHost(std::string_view text);

// The answer of the wallet's set-up.
struct WalletSetup {
    std::string LightningAddress;
    std::string Mint;
    bool Locked = false;
    std::string WalletFile;
    std::vector<std::string> Forwarding;
    cashu::wallet::Limits Limits;
    std::string Note;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("lightning_address", &WalletSetup::LightningAddress),
                               json::F("mint", &WalletSetup::Mint),
                               json::F("payments_locked_to_your_key", &WalletSetup::Locked),
                               json::F("wallet_file", &WalletSetup::WalletFile),
                               json::F("also_receives_at", &WalletSetup::Forwarding, json::OmitEmpty),
                               json::F("Limits", &WalletSetup::Limits), json::F("note", &WalletSetup::Note));
    }
};

inline constexpr const char* kWalletSetupNote =
    "Optional convenience wallet. Anyone can pay your Lightning address; run wallet balance to collect. Back up "
    "your key file: it restores both mailbox and wallet. The mint is custodial and in beta: keep small amounts only.";

// The answer of the balance query.
struct WalletStatus {
    uint64_t Balance = 0;
    uint64_t Collected = 0;  // sats collected by this query
    std::string LightningAddress;
    cashu::wallet::Limits Limits;
    std::string Warning;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("balance_sats", &WalletStatus::Balance),
                               json::F("collected_now_sats", &WalletStatus::Collected),
                               json::F("lightning_address", &WalletStatus::LightningAddress),
                               json::F("limits", &WalletStatus::Limits),
                               json::F("warning", &WalletStatus::Warning, json::OmitEmpty));
    }
};

inline constexpr std::string_view kCollectWarning = "could not collect all incoming payments: ";

}  // namespace larkpost::client
