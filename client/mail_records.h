// The mail service's records, each described once for reading and writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/json/json.h"

namespace larkpost::client {

using json::F;
using json::OmitEmpty;

// The input of a request that sends no body.
struct NoBody {
    // DoJSON compiles json::Encode(*input) for its input type even where the pointer passed is
    // null, so that type needs a field list. The empty tuple meets this, and at run time the null
    // pointer leaves the body empty.
    static constexpr auto Fields() { return std::make_tuple(); }
};

struct Pricing {
    int64_t SendNewRecipient = 0;
    std::map<std::string, int64_t> StoragePerMonth;
    // Each entry pairs the name on the wire with its member, so a C++ member can be renamed
    // freely, while a changed string breaks the exchange with the service.
    static constexpr auto Fields()
    {
        return std::make_tuple(F("send_new_recipient", &Pricing::SendNewRecipient),
                               F("storage_per_month", &Pricing::StoragePerMonth));
    }
};

struct Payments {
    std::string Currency;
    std::string Method;
    // Written client::Pricing because the member takes the same name: a bare Pricing would change
    // its meaning inside the class, which the language forbids. Payments, Lightning and Auth below
    // follow the same rule.
    client::Pricing Pricing;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("currency", &Payments::Currency), F("method", &Payments::Method),
                               F("pricing", &Payments::Pricing));
    }
};

struct Discovery {
    std::string Service;
    std::string Domain;
    // CreateMailbox takes its difficulty from here: a negative figure counts as 0, and one above
    // kMaxCreatePoW (34) is refused before any mining.
    int64_t CreatePoW = 0;
    bool Receive = false;
    bool Send = false;
    int64_t SendPerDay = 0;
    std::string SendPolicy;
    bool Encrypted = false;
    // In days, as the wire name retention_days says; the member name alone does not show the unit.
    int64_t Retention = 0;
    // Starts empty, so test it before reading a price through it.
    std::optional<client::Payments> Payments;
    std::string Docs;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("service", &Discovery::Service), F("domain", &Discovery::Domain),
                               F("create_pow", &Discovery::CreatePoW), F("receive", &Discovery::Receive),
                               F("send", &Discovery::Send), F("send_per_day", &Discovery::SendPerDay),
                               F("send_policy", &Discovery::SendPolicy), F("encrypted", &Discovery::Encrypted),
                               F("retention_days", &Discovery::Retention), F("payments", &Discovery::Payments),
                               F("docs", &Discovery::Docs));
    }
};

struct Lightning {
    std::string ForwardsTo;
    std::vector<std::string> Addresses;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("forwards_to", &Lightning::ForwardsTo), F("addresses", &Lightning::Addresses));
    }
};

// The shared answer of three calls: reading the mailbox, creating it and setting its lightning
// address. A change here affects all three.
struct Mailbox {
    std::string Npub;
    std::vector<std::string> Addresses;
    json::Time CreatedAt;
    int64_t RetentionDays = 0;
    std::optional<client::Lightning> Lightning;
    static constexpr auto Fields()
    {
        // With OmitEmpty an empty lightning is left out when the record is written, while Alias
        // below writes its empty expires_at as null.
        return std::make_tuple(F("npub", &Mailbox::Npub), F("addresses", &Mailbox::Addresses),
                               F("created_at", &Mailbox::CreatedAt), F("retention_days", &Mailbox::RetentionDays),
                               F("lightning", &Mailbox::Lightning, OmitEmpty));
    }
};

// CreateAlias sends a lifetime in hours, but the record that comes back holds the expiry as a
// point in time.
struct Alias {
    std::string Address;
    std::string Label;
    std::string AllowFrom;
    std::optional<json::Time> ExpiresAt;  // null when absent
    json::Time CreatedAt;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("address", &Alias::Address), F("label", &Alias::Label),
                               F("allow_from", &Alias::AllowFrom), F("expires_at", &Alias::ExpiresAt),
                               F("created_at", &Alias::CreatedAt));
    }
};

// The defaults matter: when an opened header has no usable auth member, Unseal puts a fresh Auth
// in place, with Aligned false and no results listed.
struct Auth {
    std::string SPF;
    std::vector<std::string> DKIM;
    bool Aligned = false;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("spf", &Auth::SPF), F("dkim", &Auth::DKIM), F("aligned", &Auth::Aligned));
    }
};

struct Link {
    std::string URL;
    bool Action = false;
    static constexpr auto Fields() { return std::make_tuple(F("url", &Link::URL), F("action", &Link::Action)); }
};

// A message may arrive with its contents in Sealed and SealedBody instead of the plain members.
// Client::Unseal fills the plain members from these two and clears them, so what Client::Messages
// and Client::Message return holds no sealed text. ID, ReceivedAt and Size are left as received.
struct Message {
    std::string ID;
    std::string To;
    std::string MailFrom;
    std::string From;
    std::string Subject;
    std::string Date;
    json::Time ReceivedAt;
    client::Auth Auth;
    std::vector<std::string> Codes;
    std::vector<Link> Links;
    std::vector<std::string> Warnings;
    std::string Text;
    std::string HTML;
    int64_t Size = 0;
    std::string Sealed;
    std::string SealedBody;
    static constexpr auto Fields()
    {
        // Codes and warnings have no OmitEmpty, so an empty list is still written as [], while
        // empty links are left out.
        return std::make_tuple(F("id", &Message::ID), F("to", &Message::To), F("mail_from", &Message::MailFrom),
                               F("from", &Message::From), F("subject", &Message::Subject),
                               F("date", &Message::Date, OmitEmpty), F("received_at", &Message::ReceivedAt),
                               F("auth", &Message::Auth), F("codes", &Message::Codes),
                               F("links", &Message::Links, OmitEmpty), F("warnings", &Message::Warnings),
                               F("text", &Message::Text, OmitEmpty), F("html", &Message::HTML, OmitEmpty),
                               F("size", &Message::Size), F("sealed", &Message::Sealed, OmitEmpty),
                               F("sealed_body", &Message::SealedBody, OmitEmpty));
    }
};

// WaitFor relies on the service listing the newest first: the front entry becomes its next cursor,
// and it looks for a match from the back.
struct MessageList {
    std::vector<Message> Messages;
    static constexpr auto Fields() { return std::make_tuple(F("messages", &MessageList::Messages)); }
};

struct OutboxItem {
    std::string ID;
    std::string MessageID;
    std::string To;
    std::string Subject;
    int64_t Attempts = 0;
    json::Time NextAttemptAt;
    std::string LastError;
    json::Time QueuedAt;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("id", &OutboxItem::ID), F("message_id", &OutboxItem::MessageID),
                               F("to", &OutboxItem::To), F("subject", &OutboxItem::Subject),
                               F("attempts", &OutboxItem::Attempts), F("next_attempt_at", &OutboxItem::NextAttemptAt),
                               F("last_error", &OutboxItem::LastError), F("queued_at", &OutboxItem::QueuedAt));
    }
};

struct Outbox {
    std::vector<OutboxItem> Pending;
    int64_t Bounces24h = 0;
    int64_t BounceLimit = 0;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("pending", &Outbox::Pending), F("bounces_24h", &Outbox::Bounces24h),
                               F("bounce_limit", &Outbox::BounceLimit));
    }
};

struct Storage {
    int64_t RetentionDays = 0;
    int64_t DefaultDays = 0;
    std::optional<json::Time> RetentionUntil;
    // Prices in sats per 30 days, a unit that only the wire name tells.
    std::map<std::string, int64_t> Tiers;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("retention_days", &Storage::RetentionDays), F("default_days", &Storage::DefaultDays),
                               F("retention_until", &Storage::RetentionUntil, OmitEmpty),
                               F("tiers_sats_per_30_days", &Storage::Tiers, OmitEmpty));
    }
};

struct StorageResult {
    int64_t RetentionDays = 0;
    json::Time RetentionUntil;
    int64_t PaidSats = 0;
    std::string PaymentID;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("retention_days", &StorageResult::RetentionDays),
                               F("retention_until", &StorageResult::RetentionUntil),
                               F("paid_sats", &StorageResult::PaidSats), F("payment_id", &StorageResult::PaymentID));
    }
};

// The three members without OmitEmpty are written even when empty. A request with just To, Subject
// and Text set encodes to those three, with no trace of the other four.
struct SendRequest {
    std::vector<std::string> To;
    std::string Subject;
    std::string Text;
    std::string FromName;
    std::string ReplyTo;
    std::string InReplyTo;
    std::string PaymentID;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("to", &SendRequest::To), F("subject", &SendRequest::Subject),
                               F("text", &SendRequest::Text), F("from_name", &SendRequest::FromName, OmitEmpty),
                               F("reply_to", &SendRequest::ReplyTo, OmitEmpty),
                               F("in_reply_to", &SendRequest::InReplyTo, OmitEmpty),
                               F("payment_id", &SendRequest::PaymentID, OmitEmpty));
    }
};

// The ok and tls members are written even when false, but temporary and queued appear only when
// true, so a reader must take their absence as false.
struct RecipientResult {
    std::string To;
    bool OK = false;
    std::string MX;
    std::string Detail;
    bool TLS = false;
    bool Temporary = false;
    bool Queued = false;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("to", &RecipientResult::To), F("ok", &RecipientResult::OK),
                               F("mx", &RecipientResult::MX, OmitEmpty), F("detail", &RecipientResult::Detail),
                               F("tls", &RecipientResult::TLS), F("temporary", &RecipientResult::Temporary, OmitEmpty),
                               F("queued", &RecipientResult::Queued, OmitEmpty));
    }
};

// Send fills this from refusals too, and from damaged answers as far as they can be read, so a
// member may still hold its default: an empty MessageID means none was read.
struct SendResult {
    std::string MessageID;
    std::string From;
    std::vector<RecipientResult> Results;
    int64_t PaidSats = 0;
    std::string PaymentID;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("message_id", &SendResult::MessageID), F("from", &SendResult::From),
                               F("results", &SendResult::Results), F("paid_sats", &SendResult::PaidSats, OmitEmpty),
                               F("payment_id", &SendResult::PaymentID, OmitEmpty));
    }
};

// AsPaymentRequired decodes this from the body of a 402 answer and drops it when Bolt11 is empty,
// so a caller that gets one from there has an invoice to pay.
struct PaymentRequired {
    int64_t PriceSats = 0;
    std::string Bolt11;
    std::string PaymentID;
    std::string Mint;
    std::vector<std::string> Needing;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("price_sats", &PaymentRequired::PriceSats), F("bolt11", &PaymentRequired::Bolt11),
                               F("payment_id", &PaymentRequired::PaymentID),
                               F("invoice_mint", &PaymentRequired::Mint, OmitEmpty),
                               F("recipients_needing_payment", &PaymentRequired::Needing, OmitEmpty));
    }
};

// Status stays the service's own word rather than an enum, so a state this client does not know
// still passes through. Amount is in sats.
struct InvoiceStatus {
    std::string ID;
    std::string Status;
    int64_t Amount = 0;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("id", &InvoiceStatus::ID), F("status", &InvoiceStatus::Status),
                               F("amount_sats", &InvoiceStatus::Amount));
    }
};

}  // namespace larkpost::client
