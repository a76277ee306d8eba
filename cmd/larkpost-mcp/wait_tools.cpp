#include "cmd/larkpost-mcp/handlers.h"

#include <algorithm>

#include "cmd/larkpost-mcp/progress.h"

namespace larkpost::cmd {

namespace {

struct codeOut {
    std::string Code;
    std::vector<std::string> OtherCodes;
    std::string MessageID;
    std::string From;
    std::string Subject;
    bool Verified = false;
    std::vector<std::string> Warnings;
    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("code", &codeOut::Code),
                               json::F("other_codes", &codeOut::OtherCodes, json::OmitEmpty),
                               json::F("message_id", &codeOut::MessageID), json::F("from", &codeOut::From),
                               json::F("subject", &codeOut::Subject), json::F("verified_sender", &codeOut::Verified),
                               json::F("warnings", &codeOut::Warnings));
    }
};

constexpr const char* kNotVerifiedNote =
    "Sender is NOT verified (no aligned SPF/DKIM). Check it is the service you expect before using the code.";

int64_t timeout(int64_t seconds)
{
    if (seconds <= 0) return kDefaultWaitSeconds;
    return std::min<int64_t>(seconds, kMaxWaitSeconds);
}

base::Result<client::Message> wait(ServerState& s, const Ctx& ctx, const Req& req, const WaitIn& in, bool need_code)
{
    if (auto box = mailbox(s, ctx, &req); !box) return tl::unexpected(box.error());
    const int64_t seconds = timeout(in.TimeoutSeconds);
    ProgressTicker ticker{&req, static_cast<double>(seconds), "waiting for mail", /*at_start=*/true};
    client::Filter filter{in.From, in.To, in.Subject, need_code};
    return s.c->WaitFor(ctx, in.After, std::chrono::seconds(seconds), filter);
}

}  // namespace

Out waitEmail(ServerState& s, const Ctx& ctx, const Req& req, const WaitIn& in)
{
    auto m = wait(s, ctx, req, in, /*need_code=*/false);
    if (!m) return fail(m.error());
    return text(*m, kUntrustedNote);
}

Out waitCode(ServerState& s, const Ctx& ctx, const Req& req, const WaitIn& in)
{
    auto m = wait(s, ctx, req, in, /*need_code=*/true);
    if (!m) return fail(m.error());
    // The full record is fetched again after the match; should it have lost
    // its codes meanwhile, say so rather than answer an empty code.
    if (m->Codes.empty()) {
        return fail(base::Error{base::ErrorKind::Generic, "message " + m->ID + " no longer carries a code"});
    }
    codeOut out;
    out.Code = m->Codes.front();
    out.OtherCodes.assign(m->Codes.begin() + 1, m->Codes.end());
    out.MessageID = m->ID;
    out.From = m->From;
    out.Subject = m->Subject;
    out.Verified = m->Auth.Aligned;
    out.Warnings = m->Warnings;
    return text(out, out.Verified ? "" : kNotVerifiedNote);
}

}  // namespace larkpost::cmd
