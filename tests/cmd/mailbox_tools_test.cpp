/*
 * Runs concurrent calls of cmd::mailbox against a server that withholds its answer, to check who
 * asks the service, who waits and what the waiters receive. Each test fixes the order of events by
 * watching state: it starts the leading call, waits for its request to arrive, starts the
 * followers, waits until they queue on the lock in the shared ServerState, and only then releases
 * the reply or cancels a call. The request count at the server shows whether a result was shared
 * or asked for again.
 */
#include "cmd/larkpost-mcp/handlers.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/test_client.h"

using namespace larkpost;
using http::testing::LoopbackServer;
using http::testing::Received;
using http::testing::Reply;

namespace {

// A service whose GET /v1/mailbox answers only when the test releases it,
// with the reply the test sets then.
class HeldMailbox {
public:
    // The handler runs on the server's threads and keeps its request open until a reply is set. It
    // captures this, so the object must stay where it was built.
    HeldMailbox()
        : m_server{[this](const Received& r) {
              std::unique_lock lock{m_mu};
              if (r.target == "/v1/mailbox") ++m_gets;
              // Wakes AwaitGets, which can go on once the wait below gives up the mutex.
              m_cv.notify_all();
              m_cv.wait(lock, [this] { return m_reply.has_value(); });
              // Returns a copy and leaves m_reply set, so requests that come after the release are
              // answered at once with the same reply.
              return *m_reply;
          }}
    {
    }
    // The body runs before the members are destroyed, so handlers still blocked get an answer
    // before m_server has to stop its threads. After an earlier Release this changes nothing.
    ~HeldMailbox() { Release(Reply{503, {}, R"({"error":"closing"})"}); }

    void Release(Reply reply)
    {
        std::lock_guard lock{m_mu};
        // The first reply stays: a second Release only wakes the waiters again.
        if (!m_reply) m_reply = std::move(reply);
        m_cv.notify_all();
    }
    // Returns once at least n requests have arrived. There is no time limit, so a request that
    // never comes shows as a hanging test.
    void AwaitGets(int n)
    {
        std::unique_lock lock{m_mu};
        m_cv.wait(lock, [&] { return m_gets >= n; });
    }
    int Gets()
    {
        std::lock_guard lock{m_mu};
        return m_gets;
    }
    // Gives a fresh state whose client talks to this server. Calls that are to compete for the
    // lock must share one returned state.
    std::shared_ptr<cmd::ServerState> Srv()
    {
        auto s = std::make_shared<cmd::ServerState>();
        s->c = testkit::TestClient(m_server);
        return s;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_gets = 0;
    std::optional<Reply> m_reply;
    LoopbackServer m_server;  // last: its threads stop before the members they use go
};

// Spins until at least n callers are queued on the state's lock. Without this step the reply could
// be released before the followers queue, and the test would no longer exercise waiting callers.
void awaitWaiting(const cmd::ServerState& s, size_t n)
{
    while (s.mu.Waiting() < n) std::this_thread::yield();
}

}  // namespace

TEST(Mailbox, CallersThatWaitedShareTheFailureInsteadOfRepeatingIt)
{
    HeldMailbox svc;
    auto s = svc.Srv();
    // One slot for each thread, read only after the joins, so the slots need no lock.
    std::vector<std::optional<base::Error>> errors(3);
    std::vector<std::thread> calls;
    calls.emplace_back([&] {
        auto got = cmd::mailbox(*s, base::Context::Background(), nullptr);
        if (!got) errors[0] = got.error();
    });
    // Makes the first thread the leader: its request is open before any other call starts.
    svc.AwaitGets(1);
    for (int i = 1; i < 3; ++i) {
        // The index is captured by value because the loop changes i while the thread may still be
        // running.
        calls.emplace_back([&, i] {
            auto got = cmd::mailbox(*s, base::Context::Background(), nullptr);
            if (!got) errors[i] = got.error();
        });
    }
    awaitWaiting(*s, 2);
    svc.Release(Reply{503, {}, R"({"error":"down for maintenance"})"});
    for (auto& t : calls) t.join();
    for (const auto& e : errors) {
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->message(), "larkpost: 503 down for maintenance");
    }
    EXPECT_EQ(svc.Gets(), 1);

    // A later call was not waiting: it tries again.
    auto again = cmd::mailbox(*s, base::Context::Background(), nullptr);
    // The 503 is still set in the server, so this call is answered without another Release and
    // only the count rises.
    EXPECT_FALSE(again);
    EXPECT_EQ(svc.Gets(), 2);
}

TEST(Mailbox, ACancelledCallStopsWaitingForTheLock)
{
    HeldMailbox svc;
    auto s = svc.Srv();
    std::optional<base::Result<client::Mailbox>> leader;
    std::thread first{[&] { leader = cmd::mailbox(*s, base::Context::Background(), nullptr); }};
    svc.AwaitGets(1);

    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::optional<base::Error> follower;
    std::thread second{[&] {
        auto got = cmd::mailbox(*s, ctx, nullptr);
        if (!got) follower = got.error();
    }};
    // The follower has to be queued before the cancel, or it might end without ever having waited.
    awaitWaiting(*s, 1);
    ctx->Cancel();
    second.join();  // the leader's request is still unanswered
    ASSERT_TRUE(follower.has_value());
    EXPECT_TRUE(follower->Is(base::ErrorKind::Cancelled)) << follower->message();

    // Released only after the follower has been joined. If cancelling did not end its wait, that
    // join would hang here instead of passing by luck.
    svc.Release(Reply{200, {}, R"({"addresses":["agent@test"]})"});
    first.join();
    ASSERT_TRUE(leader && *leader) << (*leader).error().message();
    EXPECT_EQ((*leader)->Addresses.front(), "agent@test");
}

TEST(Mailbox, ALeaderThatWasCancelledLeavesTheWaitersToTry)
{
    HeldMailbox svc;
    auto s = svc.Srv();
    auto leader_ctx = base::Context::WithCancel(base::Context::Background());
    std::optional<base::Error> leader;
    std::thread first{[&] {
        auto got = cmd::mailbox(*s, leader_ctx, nullptr);
        if (!got) leader = got.error();
    }};
    svc.AwaitGets(1);
    std::optional<base::Result<client::Mailbox>> follower;
    std::thread second{[&] { follower = cmd::mailbox(*s, base::Context::Background(), nullptr); }};
    awaitWaiting(*s, 1);
    leader_ctx->Cancel();
    // The reply is still held back at this point, so the join returns only because the cancel
    // breaks off the leader's open request.
    first.join();
    ASSERT_TRUE(leader.has_value());
    // Its own ending is no news about the service: the waiter asks itself.
    svc.AwaitGets(2);
    svc.Release(Reply{200, {}, R"({"addresses":["agent@test"]})"});
    second.join();
    ASSERT_TRUE(follower && *follower) << (*follower).error().message();
    // One request from the cancelled leader and one from the follower that took over.
    EXPECT_EQ(svc.Gets(), 2);
}
