#include "cmd/common/whoami.h"

namespace larkpost::common {

namespace {

constexpr const char* kNoWallet = "not set up (optional; only needed if you have no Lightning wallet: wallet_setup)";

}  // namespace

json::Value walletEntry(const client::wallet::Service& wallet)
{
    // The file alone: nothing is collected and no service is asked.
    auto totals = wallet.QuickTotals();
    if (!totals) return json::Value(kNoWallet);
    json::Value entry = json::Value::object();
    entry["address"] = wallet.Address();
    entry["balance_sats"] = totals->Balance;
    // Shown only while set, so an agent learns before paying that larger
    // payments wait for the principal.
    if (totals->ConfirmAbove) entry["confirm_above_sats"] = *totals->ConfirmAbove;
    return entry;
}

whoamiOut Whoami(const client::Client& c, const client::wallet::Service& wallet, const base::Ctx& ctx,
                 const client::Mailbox& box)
{
    whoamiOut out;
    out.Addresses = box.Addresses;
    out.Npub = box.Npub;
    json::Value lightning = json::Value::object();
    // Keys in sorted order.
    lightning["built_in_wallet"] = walletEntry(wallet);
    if (box.Lightning) lightning["mailbox_addresses_forward_to"] = box.Lightning->ForwardsTo;
    out.Lightning = std::move(lightning);
    if (auto disc = c.Discovery(ctx)) {
        out.CanSend = disc->Send;
        out.SendPerDay = disc->SendPerDay;
    }
    return out;
}

}  // namespace larkpost::common
