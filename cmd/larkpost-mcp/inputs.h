// The tools' input records. Each description drives both the schema the agent
// sees and the decoding of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/mail_records.h"
#include "internal/json/json.h"

namespace larkpost::cmd {

// Example domains in argument descriptions are reserved names (RFC 2606).
// Macros, so that they join the description literals at compile time.
#define LARKPOST_EXAMPLE_SENDER "accounts.example.com"
#define LARKPOST_EXAMPLE_LN_ADDRESS "you@wallet.example"

struct Empty {
    static constexpr auto Fields() { return std::make_tuple(); }
};

struct AliasIn {
    int64_t TTLHours = 0;
    std::string AllowFrom;
    std::string Label;
    static constexpr auto Fields()
    {
        return std::make_tuple(
            json::F("ttl_hours", &AliasIn::TTLHours, json::None,
                    "hours until the address stops accepting mail (default 24)"),
            json::F("allow_from", &AliasIn::AllowFrom, json::None,
                    "only accept mail from these sender domains, comma-separated (e.g. " LARKPOST_EXAMPLE_SENDER
                    "). Strongly recommended for signups"),
            json::F("label", &AliasIn::Label, json::None, "note to self, e.g. the service you are signing up for"));
    }
};

struct ListIn {
    std::string After;
    int64_t Limit = 0;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("after", &ListIn::After, json::None, "only messages newer than this id"),
                               json::F("limit", &ListIn::Limit, json::None, "max messages (default 20)"));
    }
};

struct ReadIn {
    std::string ID;
    bool HTML = false;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("id", &ReadIn::ID, json::Required, "message id"),
                               json::F("html", &ReadIn::HTML, json::None, "also return the raw HTML body"));
    }
};

// How long wait_for_email and wait_for_code wait when the call names no
// time, and the most they wait: a call holds one of the server's workers
// while it waits, and the host must allow for it (the README sets a host's
// tool time-out to 620 s). wait_for_email's description is built from the
// first; WaitIn's argument description below, a literal the record's field
// list holds at compile time, repeats both.
inline constexpr int64_t kDefaultWaitSeconds = 120;
inline constexpr int64_t kMaxWaitSeconds = 600;

struct WaitIn {
    std::string From;
    std::string To;
    std::string Subject;
    std::string After;
    int64_t TimeoutSeconds = 0;
    static constexpr auto Fields()
    {
        return std::make_tuple(
            json::F("from", &WaitIn::From, json::None,
                    "sender filter, case-insensitive substring of the From address (e.g. " LARKPOST_EXAMPLE_SENDER ")"),
            json::F("to", &WaitIn::To, json::None, "recipient filter, e.g. an alias address"),
            json::F("subject", &WaitIn::Subject, json::None, "subject substring filter"),
            json::F("after", &WaitIn::After, json::None,
                    "cursor: only mail newer than this message id. Omit to wait for mail arriving after this call"),
            json::F("timeout_seconds", &WaitIn::TimeoutSeconds, json::None, "how long to wait (default 120, max 600)"));
    }
};

// The members are the client's request, so that the handler passes them on
// as they are; the list below is the tool's own: what the agent must give,
// and the descriptions it reads.
struct SendIn : client::SendRequest {
    static constexpr auto Fields()
    {
        return std::make_tuple(
            json::F("to", &SendIn::To, json::Required, "recipient addresses (1-10)"),
            json::F("subject", &SendIn::Subject, json::Required),
            json::F("text", &SendIn::Text, json::Required, "plain-text body"),
            json::F("from_name", &SendIn::FromName, json::None, "display name for the From header"),
            json::F("reply_to", &SendIn::ReplyTo),
            json::F("in_reply_to", &SendIn::InReplyTo, json::None, "Message-ID being answered, to keep threading"),
            json::F("payment_id", &SendIn::PaymentID, json::None,
                    "after paying a PAYMENT REQUIRED invoice for this exact message"));
    }
};

struct InvoiceIn {
    std::string ID;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("id", &InvoiceIn::ID, json::Required, "payment_id from a payment-required answer"));
    }
};

struct StorageIn {
    int64_t Days = 0;
    int64_t Months = 0;
    std::string PaymentID;
    static constexpr auto Fields()
    {
        return std::make_tuple(
            json::F("days", &StorageIn::Days, json::Required, "retention tier in days, e.g. 30, 90, 365 (see storage_plan)"),
            json::F("months", &StorageIn::Months, json::None, "how many 30-day periods (default 1)"),
            json::F("payment_id", &StorageIn::PaymentID, json::None,
                    "after paying: the payment_id from the payment-required answer"));
    }
};

struct DeleteIn {
    std::string ID;
    static constexpr auto Fields() { return std::make_tuple(json::F("id", &DeleteIn::ID, json::Required)); }
};

struct LightningIn {
    std::string Address;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("address", &LightningIn::Address, json::Required,
                                       "an existing Lightning address of yours (e.g. " LARKPOST_EXAMPLE_LN_ADDRESS
                                       "), or empty to turn forwarding off"));
    }
};

struct WalletSetupIn {
    std::optional<bool> Forward;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("forward_mailbox_addresses", &WalletSetupIn::Forward, json::None,
                                       "also make your mailbox addresses (name@domain) work as Lightning addresses "
                                       "pointing at this wallet, if none is set yet (default true)"));
    }
};

struct PayIn {
    std::string Bolt11;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("bolt11", &PayIn::Bolt11, json::Required, "Lightning invoice to pay"));
    }
};

}  // namespace larkpost::cmd
