#include "cmd/larkpost-mcp/handlers.h"

#include "cmd/common/whoami.h"
#include "cmd/larkpost-mcp/progress.h"

namespace larkpost::cmd {

namespace {

struct aliasOut {
    std::string Address;
    std::optional<json::Time> ExpiresAt;
    std::string AllowFrom;
    std::string Cursor;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("address", &aliasOut::Address),
                               json::F("expires_at", &aliasOut::ExpiresAt, json::OmitEmpty),
                               json::F("allow_from", &aliasOut::AllowFrom, json::OmitEmpty),
                               json::F("cursor", &aliasOut::Cursor));
    }
};

struct summary {
    std::string ID;
    std::string From;
    std::string To;
    std::string Subject;
    json::Time ReceivedAt;
    std::vector<std::string> Codes;
    bool Verified = false;
    std::vector<std::string> Warnings;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("id", &summary::ID), json::F("from", &summary::From), json::F("to", &summary::To),
                               json::F("subject", &summary::Subject), json::F("received_at", &summary::ReceivedAt),
                               json::F("codes", &summary::Codes), json::F("verified_sender", &summary::Verified),
                               json::F("warnings", &summary::Warnings));
    }
};

struct listOut {
    std::vector<summary> Messages;
    static constexpr auto Fields() { return std::make_tuple(json::F("messages", &listOut::Messages)); }
};

struct okOut {
    bool OK = true;
    static constexpr auto Fields() { return std::make_tuple(json::F("ok", &okOut::OK)); }
};

summary toSummary(const client::Message& m)
{
    return summary{m.ID, m.From, m.To, m.Subject, m.ReceivedAt, m.Codes, m.Auth.Aligned, m.Warnings};
}

}  // namespace

base::Result<client::Mailbox> mailbox(ServerState& s, const Ctx& ctx, const Req* req)
{
    // The lock is held across the network calls, so callers that arrive
    // during the first creation wait for it rather than create a second
    // time; they wait only as long as their own call lives. A caller that
    // waited while an attempt failed answers that failure rather than make
    // the same requests again: against a service that does not answer, three
    // calls sent together would otherwise end one request time-out apart.
    const uint64_t failed_before = s.failed_attempts.load();
    auto held = s.mu.Lock(ctx);
    if (!held) return tl::unexpected(held.error());
    if (s.box) return *s.box;
    if (s.failed_attempts.load() != failed_before && s.last_failure) return tl::unexpected(*s.last_failure);

    // Creation may mine a proof of work for minutes; the first notice comes
    // only after a while, so the quick path stays silent.
    ProgressTicker ticker{req, std::nullopt, "creating the mailbox", /*at_start=*/false};
    auto got = s.c->EnsureMailbox(ctx, s.name);
    if (!got) {
        // An attempt that ended with its own call (cancelled, out of time)
        // says nothing about the service: the waiters try for themselves.
        if (!ctx->Done()) {
            s.last_failure = got.error();
            s.failed_attempts.fetch_add(1);
        }
        return tl::unexpected(got.error());
    }
    s.box = std::move(got->first);
    return *s.box;
}

Out whoami(ServerState& s, const Ctx& ctx, const Req& req, const Empty&)
{
    auto box = mailbox(s, ctx, &req);
    if (!box) return fail(box.error());
    return text(common::Whoami(*s.c, *s.wallet, ctx, *box));
}

Out createAlias(ServerState& s, const Ctx& ctx, const Req& req, const AliasIn& in)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    // The cursor is taken before the alias exists, so every mail for it is newer.
    auto cursor = s.c->Cursor(ctx);
    if (!cursor) return fail(cursor.error());
    auto alias = s.c->CreateAlias(ctx, in.TTLHours > 0 ? in.TTLHours : 24, in.AllowFrom, in.Label);
    if (!alias) return fail(alias.error());
    return text(aliasOut{alias->Address, alias->ExpiresAt, alias->AllowFrom, *cursor});
}

Out list(ServerState& s, const Ctx& ctx, const Req& req, const ListIn& in)
{
    if (auto box = mailbox(s, ctx, &req); !box) return fail(box.error());
    auto messages = s.c->Messages(ctx, in.After, in.Limit > 0 ? in.Limit : 20, /*wait=*/0);
    if (!messages) return fail(messages.error());
    listOut out;
    for (const auto& m : *messages) out.Messages.push_back(toSummary(m));
    return text(out);
}

Out read(ServerState& s, const Ctx& ctx, const Req&, const ReadIn& in)
{
    auto m = s.c->Message(ctx, in.ID, in.HTML);
    if (!m) return fail(m.error());
    return text(*m, kUntrustedNote);
}

Out del(ServerState& s, const Ctx& ctx, const Req&, const DeleteIn& in)
{
    if (auto st = s.c->DeleteMessage(ctx, in.ID); !st) return fail(st.error());
    return text(okOut{});
}

}  // namespace larkpost::cmd
