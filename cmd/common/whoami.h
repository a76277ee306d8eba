// The identity record both executables show: the agent's addresses, key,
// sending rights and Lightning set-up.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "client/mail_client.h"
#include "client/mail_records.h"
#include "client/wallet/service.h"
#include "internal/base/context.h"
#include "internal/json/json.h"

namespace larkpost::common {

struct whoamiOut {
    std::vector<std::string> Addresses;
    std::string Npub;
    bool CanSend = false;
    int64_t SendPerDay = 0;
    json::Value Lightning;  // free-form, sorted keys
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("addresses", &whoamiOut::Addresses), json::F("npub", &whoamiOut::Npub),
                               json::F("can_send", &whoamiOut::CanSend),
                               json::F("send_per_day", &whoamiOut::SendPerDay, json::OmitEmpty),
                               json::F("lightning", &whoamiOut::Lightning, json::OmitEmpty));
    }
};

// The "built_in_wallet" entry: address and balance read from the wallet
// file alone, or the not-set-up text.
json::Value walletEntry(const client::wallet::Service& wallet);

// The record for a mailbox already in hand; asks the service's discovery
// document whether sending is open (left false when it cannot be read).
whoamiOut Whoami(const client::Client& c, const client::wallet::Service& wallet, const base::Ctx& ctx,
                 const client::Mailbox& box);

}  // namespace larkpost::common
