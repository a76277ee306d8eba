#include "client/mail_client.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/test_client.h"

using namespace larkpost;
using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::Received;
using http::testing::Reply;

namespace {

std::string queryValue(const std::string& target, const std::string& key)
{
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    const std::string query = target.substr(q + 1);
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return "";
}

// A mailbox that lists like the service: newest first, only messages after
// the cursor, at most "limit" of them (50 when none is asked for), and at
// once, whatever "wait" asks.
class FakeMailbox {
public:
    // Ids sort in arrival order; code marks the messages that carry one.
    void Add(int count, bool code)
    {
        std::lock_guard lock{m_mu};
        for (int i = 0; i < count; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "m%06zu", m_messages.size() + 1);
            m_messages.push_back({id, code});
        }
    }
    std::vector<std::string> ListTargets() const
    {
        std::lock_guard lock{m_mu};
        return m_lists;
    }

    Reply Answer(const Received& r)
    {
        std::lock_guard lock{m_mu};
        if (r.target.rfind("/v1/messages?", 0) == 0) {
            m_lists.push_back(r.target);
            const std::string after = queryValue(r.target, "after");
            const std::string limit_text = queryValue(r.target, "limit");
            const size_t limit = limit_text.empty() ? 50 : std::stoul(limit_text);
            std::string body = "{\"messages\":[";
            size_t n = 0;
            for (auto it = m_messages.rbegin(); it != m_messages.rend() && n < limit; ++it) {
                if (!after.empty() && it->id <= after) break;
                body += (n++ ? "," : "") + json(*it);
            }
            return Reply{200, {}, body + "]}"};
        }
        const std::string prefix = "/v1/messages/";
        for (const auto& m : m_messages) {
            if (r.target == prefix + m.id) return Reply{200, {}, json(m)};
        }
        return Reply{404, {}, R"({"error":"not found"})"};
    }

private:
    struct Stored {
        std::string id;
        bool code;
    };
    static std::string json(const Stored& m)
    {
        return R"({"id":")" + m.id + R"(","subject":"s )" + m.id + R"(","codes":)" +
               (m.code ? R"(["123456"])" : "[]") + "}";
    }

    mutable std::mutex m_mu;
    std::vector<Stored> m_messages;
    std::vector<std::string> m_lists;
};

}  // namespace

TEST(WaitFor, LooksThroughTheLargestPageOldestFirst)
{
    struct Case {
        const char* name;
        int older_plain;  // plain messages before the first code message
        int codes;        // code messages
        int newer_plain;  // plain messages after them
        std::string want_id;
        bool out_of_reach;
    };
    const Case cases[] = {
        // More newer mail than the service's default page of 50.
        {"code behind 55 newer", 0, 1, 55, "m000001", false},
        {"two codes, the older wins", 3, 2, 100, "m000004", false},
        {"a full page that matches", 0, 1, 499, "m000001", false},
        // The page holds the newest 500; the code is beyond it.
        {"a full page without a match", 0, 1, 500, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMailbox box;
        box.Add(c.older_plain, false);
        box.Add(c.codes, true);
        box.Add(c.newer_plain, false);
        LoopbackServer server{[&](const Received& r) { return box.Answer(r); }};
        auto cl = testkit::TestClient(server);
        auto got = cl->WaitFor(base::Context::Background(), "beginning", 5s, client::Filter{"", "", "", true});
        const auto lists = box.ListTargets();
        ASSERT_FALSE(lists.empty());
        EXPECT_EQ(queryValue(lists.front(), "limit"), std::to_string(client::kWaitPageLimit));
        if (!c.out_of_reach) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->ID, c.want_id);
            continue;
        }
        // Said at once, not after the time is up, and not as a time-out whose
        // advice (the same cursor again) could never succeed.
        ASSERT_FALSE(got);
        EXPECT_FALSE(client::IsWaitTimeout(got.error()));
        EXPECT_EQ(lists.size(), 1u);
        EXPECT_NE(got.error().message().find("500 messages newer than the cursor"), std::string::npos)
            << got.error().message();
        EXPECT_NE(got.error().message().find("'after' = \"m000501\""), std::string::npos) << got.error().message();
    }
}

TEST(WaitFor, PausesBetweenPollsThatAnswerAtOnce)
{
    FakeMailbox box;
    LoopbackServer server{[&](const Received& r) { return box.Answer(r); }};
    auto cl = testkit::TestClient(server);
    const auto started = base::Clock::now();
    auto got = cl->WaitFor(base::Context::Background(), "beginning", 2500ms, client::Filter{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(client::IsWaitTimeout(got.error())) << got.error().message();
    EXPECT_GE(base::Clock::now() - started, 2500ms);
    // One poll per second at most: polled back to back it would be thousands.
    const auto polls = box.ListTargets().size();
    EXPECT_GE(polls, 1u);
    EXPECT_LE(polls, 4u);
}

TEST(WaitFor, CancellationEndsThePause)
{
    FakeMailbox box;
    LoopbackServer server{[&](const Received& r) { return box.Answer(r); }};
    auto cl = testkit::TestClient(server);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread canceller{[&] {
        while (box.ListTargets().empty()) std::this_thread::sleep_for(1ms);
        ctx->Cancel();
    }};
    const auto started = base::Clock::now();
    auto got = cl->WaitFor(ctx, "beginning", 60s, client::Filter{});
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(base::ErrorKind::Cancelled)) << got.error().message();
    EXPECT_LT(base::Clock::now() - started, 30s);
}
