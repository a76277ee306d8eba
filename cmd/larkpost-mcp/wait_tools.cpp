#include "cmd/larkpost-mcp/handlers.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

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

// Hosts commonly give up on a request after 60 s without news; a waiting call
// tells them it is alive well within that.
constexpr auto kProgressEvery = std::chrono::seconds(10);

int64_t timeout(int64_t seconds)
{
    if (seconds <= 0) return 120;
    return std::min<int64_t>(seconds, 600);
}

// Sends progress notifications for a waiting call: one at the start, one
// after every poll, and one at least every kProgressEvery in between.
class ProgressTicker {
public:
    ProgressTicker(const Req& req, int64_t total_seconds)
        : m_req{req}, m_total{static_cast<double>(total_seconds)}, m_start{base::Clock::now()}
    {
        if (!req.HasProgressToken()) return;
        Tick();
        m_thread = std::thread([this] {
            std::unique_lock lock{m_mu};
            while (!m_cv.wait_for(lock, kProgressEvery, [this] { return m_stop; })) {
                lock.unlock();
                Tick();
                lock.lock();
            }
        });
    }
    ~ProgressTicker()
    {
        {
            std::lock_guard lock{m_mu};
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

    void Tick() const
    {
        if (!m_req.HasProgressToken()) return;
        double elapsed = std::chrono::duration<double>(base::Clock::now() - m_start).count();
        m_req.Progress(elapsed, m_total, "waiting for mail");
    }

private:
    const Req& m_req;
    double m_total;
    base::Clock::time_point m_start;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

base::Result<client::Message> wait(srv& s, const Ctx& ctx, const Req& req, const waitIn& in, bool need_code)
{
    if (auto box = mailbox(s, ctx); !box) return tl::unexpected(box.error());
    const int64_t seconds = timeout(in.TimeoutSeconds);
    ProgressTicker ticker{req, seconds};
    client::Filter filter{in.From, in.To, in.Subject, need_code};
    return s.c->WaitFor(ctx, in.After, std::chrono::seconds(seconds), filter, [&ticker] { ticker.Tick(); });
}

}  // namespace

Out waitEmail(srv& s, const Ctx& ctx, const Req& req, const waitIn& in)
{
    auto m = wait(s, ctx, req, in, /*need_code=*/false);
    if (!m) return fail(m.error());
    return text(*m, kUntrustedNote);
}

Out waitCode(srv& s, const Ctx& ctx, const Req& req, const waitIn& in)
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
