/*
 * Manages the agent's mailbox, its aliases and its stored messages, with each result decoded into
 * a local record and the error of a failed step passed on. Creating a mailbox takes two requests,
 * because the discovery record first tells how much work to mine. Listed and fetched messages pass
 * through Unseal before they are returned, so callers see plain fields. EnsureMailbox steers by
 * the status of the refusals that reading and creating give back.
 */
#include "client/mail_client.h"

#include <algorithm>

#include "internal/http/escape.h"

namespace larkpost::client {

namespace {

// An empty name is sent as an empty string rather than left out; that is the request EnsureMailbox
// falls back to.
struct NameBody {
    std::string Name;
    static constexpr auto Fields() { return std::make_tuple(F("name", &NameBody::Name)); }
};

// Sent as given, a zero lifetime and empty strings included; what those mean is left to the
// service.
struct AliasBody {
    std::string AllowFrom;
    std::string Label;
    int64_t TTLHours = 0;
    static constexpr auto Fields()
    {
        return std::make_tuple(F("allow_from", &AliasBody::AllowFrom), F("label", &AliasBody::Label),
                               F("ttl_hours", &AliasBody::TTLHours));
    }
};

struct AddressBody {
    std::string Address;
    static constexpr auto Fields() { return std::make_tuple(F("address", &AddressBody::Address)); }
};

}  // namespace

Result<client::Mailbox> Client::Mailbox(const Ctx& ctx) const
{
    client::Mailbox box;
    if (auto st = DoJSON<NoBody, client::Mailbox>(ctx, "GET", "/v1/mailbox", nullptr, 0, &box); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    return box;
}

Result<client::Mailbox> Client::CreateMailbox(const Ctx& ctx, const std::string& name) const
{
    auto disc = Discovery(ctx);
    if (!disc) return tl::unexpected(std::move(disc.error()));
    // Checked before mining starts, since the cost doubles with each step: 34 is still accepted,
    // 35 is refused.
    if (disc->CreatePoW > kMaxCreatePoW) {
        return tl::unexpected(Error{ErrorKind::Invalid,
                                    "larkpost: the service asks for proof of work of difficulty " +
                                        std::to_string(disc->CreatePoW) + " to create the mailbox; this client mines "
                                                                          "at most " +
                                        std::to_string(kMaxCreatePoW) + " (minutes of work), so it did "
                                                                        "not try. Check LARKPOST_URL points at the service you expect"});
    }
    NameBody body{name};
    client::Mailbox box;
    // A negative figure becomes 0. The check above keeps the value at 34 or less, so the narrowing
    // to int cannot overflow.
    int difficulty = static_cast<int>(std::max<int64_t>(disc->CreatePoW, 0));
    if (auto st = DoJSON(ctx, "POST", "/v1/mailbox", &body, difficulty, &box); !st) return tl::unexpected(st.error());
    return box;
}

Result<std::pair<client::Mailbox, bool>> Client::EnsureMailbox(const Ctx& ctx, const std::string& name) const
{
    auto box = Mailbox(ctx);
    if (box) return std::make_pair(std::move(*box), false);
    // Only a 404 says that there is no mailbox yet. After another failure, such as a lost
    // connection, that is not known, so nothing is created.
    if (!IsStatus(box.error(), 404)) return tl::unexpected(std::move(box.error()));
    auto created = CreateMailbox(ctx, name);
    // One retry at most, and a full one: it reads discovery and mines again. An empty name has
    // nothing to fall back to, so its 409 is returned.
    if (!created && IsStatus(created.error(), 409) && !name.empty()) {
        // The name is taken: let the service choose the addresses.
        created = CreateMailbox(ctx, "");
    }
    if (!created) return tl::unexpected(std::move(created.error()));
    return std::make_pair(std::move(*created), true);
}

Result<Alias> Client::CreateAlias(const Ctx& ctx, int64_t ttl_hours, const std::string& allow_from,
                                  const std::string& label) const
{
    AliasBody body{allow_from, label, ttl_hours};
    Alias alias;
    if (auto st = DoJSON(ctx, "POST", "/v1/aliases", &body, 0, &alias); !st) return tl::unexpected(std::move(st.error()));
    return alias;
}

Result<std::vector<client::Message>> Client::Messages(const Ctx& ctx, const std::string& after, int64_t limit,
                                                      int64_t wait) const
{
    std::string query;
    // With after "m1", limit 500 and wait 110 the query becomes after=m1&limit=500&wait=110; a
    // limit or wait of zero or less is left out.
    auto add = [&](const char* key, const std::string& value) {
        if (!query.empty()) query += '&';
        query += key;
        query += '=';
        query += http::QueryEscape(value);
    };
    if (!after.empty()) add("after", after);
    if (limit > 0) add("limit", std::to_string(limit));
    if (wait > 0) add("wait", std::to_string(wait));
    MessageList list;
    if (auto st = DoJSON<NoBody, MessageList>(ctx, "GET", "/v1/messages?" + query, nullptr, 0, &list); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    // One message that cannot be opened fails the whole listing, so a caller never gets a sealed
    // entry among open ones.
    for (auto& m : list.Messages) {
        if (auto st = Unseal(m); !st) return tl::unexpected(std::move(st.error()));
    }
    // The explicit move is needed: a member of a local is not moved implicitly on return, and the
    // whole page would be copied.
    return std::move(list.Messages);
}

Result<client::Message> Client::Message(const Ctx& ctx, const std::string& id, bool html) const
{
    // The id becomes part of the path, so one that is refused here ends the call before a request
    // is sent.
    auto segment = http::IdSegment("message id", id);
    if (!segment) return tl::unexpected(std::move(segment.error()));
    std::string path = "/v1/messages/" + *segment;
    if (html) path += "?html=1";
    client::Message m;
    if (auto st = DoJSON<NoBody, client::Message>(ctx, "GET", path, nullptr, 0, &m); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    if (auto st = Unseal(m); !st) return tl::unexpected(std::move(st.error()));
    return m;
}

Status Client::DeleteMessage(const Ctx& ctx, const std::string& id) const
{
    auto segment = http::IdSegment("message id", id);
    if (!segment) return tl::unexpected(std::move(segment.error()));
    // Do rather than DoJSON, as nothing in the answer is read.
    auto answer = Do(ctx, "DELETE", "/v1/messages/" + *segment, 0, "");
    if (!answer) return tl::unexpected(std::move(answer.error()));
    return {};
}

Result<client::Mailbox> Client::SetLightning(const Ctx& ctx, const std::string& address) const
{
    AddressBody body{address};
    client::Mailbox box;
    if (auto st = DoJSON(ctx, "PUT", "/v1/lightning", &body, 0, &box); !st) return tl::unexpected(std::move(st.error()));
    return box;
}

Result<client::Outbox> Client::Outbox(const Ctx& ctx) const
{
    client::Outbox out;
    if (auto st = DoJSON<NoBody, client::Outbox>(ctx, "GET", "/v1/outbox", nullptr, 0, &out); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    return out;
}

Result<client::Storage> Client::Storage(const Ctx& ctx) const
{
    client::Storage out;
    if (auto st = DoJSON<NoBody, client::Storage>(ctx, "GET", "/v1/storage", nullptr, 0, &out); !st) {
        return tl::unexpected(std::move(st.error()));
    }
    return out;
}

}  // namespace larkpost::client
