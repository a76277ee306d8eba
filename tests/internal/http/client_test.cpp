#include "internal/http/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/internal/http/loopback_server.h"

using namespace larkpost;
using namespace larkpost::http;
using namespace std::chrono_literals;
using base::Context;
using base::ErrorKind;
using larkpost::http::testing::LoopbackServer;
using larkpost::http::testing::Received;
using larkpost::http::testing::Reply;

namespace {

// A cancelled or timed-out request returns within this bound. Cancellation
// takes about a millisecond; the bound is wide because the tests share two
// cores with parallel builds and sanitizers, and a missed wake-up would hang
// for the whole 150 s request limit, far beyond it.
constexpr auto kPrompt = 1500ms;

// Answers with the request's body and an extra header, so that a test can
// see both directions of one exchange.
Reply Echo(const Received& r)
{
    Reply reply;
    reply.headers = {{"X-Method", r.method}};
    reply.body = r.body;
    return reply;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names lower-cased and sorted, to compare sets without caring about
// the order curl puts its own headers in.
Headers Normalised(Headers h)
{
    for (auto& [n, v] : h) std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    std::sort(h.begin(), h.end());
    return h;
}

base::Result<Response> Send(const Client& c, std::string method, std::string url, std::string body = {}, Headers headers = {})
{
    return c.Do(Context::Background(), Request{std::move(method), std::move(url), std::move(headers), std::move(body)});
}

// Descriptors this process has open now.
size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) ++n;
    return n;
}

// Polls until pred holds or a generous time has passed.
template <class Pred>
bool Eventually(Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A port on which nothing listens.
int ClosedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

// Method, body and header fields arrive exactly as given and nothing is
// added beyond Host, Accept and Content-Length.
TEST(HTTPClient, RequestsArriveExactly)
{
    LoopbackServer server{Echo};
    std::string binary{"\0\x01\xff\r\n{}", 7};
    struct Case {
        std::string name;
        std::string user_agent;
        std::string method;
        std::string body;
        Headers headers;
        Headers expected;  // besides Host and Accept
    };
    const std::vector<Case> cases = {
        {"bare GET", "", "GET", "", {}, {}},
        {"signed JSON POST", "", "POST", R"({"a":1})", {{"Authorization", "Nostr abc="}, {"Content-Type", "application/json"}}, {{"Authorization", "Nostr abc="}, {"Content-Type", "application/json"}, {"Content-Length", "7"}}},
        {"POST without body or type", "", "POST", "", {}, {{"Content-Length", "0"}}},
        {"PUT binary body", "", "PUT", binary, {}, {{"Content-Length", "7"}}},
        {"PATCH", "", "PATCH", "x", {}, {{"Content-Length", "1"}}},
        {"DELETE without body", "", "DELETE", "", {{"Authorization", "Nostr x"}}, {{"Authorization", "Nostr x"}}},
        {"DELETE with body", "", "DELETE", "gone", {}, {{"Content-Length", "4"}}},
        {"user agent when configured", "larkpost-wallet", "GET", "", {}, {{"User-Agent", "larkpost-wallet"}}},
        {"empty header value", "", "GET", "", {{"X-Empty", ""}}, {{"X-Empty", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client{Options{.user_agent = c.user_agent}};
        size_t before = server.requests().size();
        auto resp = Send(client, c.method, server.URL("/v1/path?a=b%20c"), c.body, c.headers);
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, c.body);
        EXPECT_FALSE(resp->truncated);
        auto reply_header = std::find_if(resp->headers.begin(), resp->headers.end(), [](const auto& h) { return h.first == "X-Method"; });
        ASSERT_NE(reply_header, resp->headers.end());
        EXPECT_EQ(reply_header->second, c.method);

        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        const Received& got = reqs.back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, "/v1/path?a=b%20c");
        EXPECT_EQ(got.body, c.body);
        Headers want = c.expected;
        want.emplace_back("Host", "127.0.0.1:" + std::to_string(server.port()));
        want.emplace_back("Accept", "*/*");
        EXPECT_EQ(Normalised(got.headers), Normalised(want));
    }
}

TEST(HTTPClient, HeadReadsNoBody)
{
    LoopbackServer server{[](const Received&) { return Reply{.body = "not sent for HEAD"}; }};
    Client client{Options{}};
    auto resp = Send(client, "HEAD", server.URL("/x"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// Error statuses are answers: the caller reads their status and body.
TEST(HTTPClient, ErrorStatusIsAnAnswer)
{
    LoopbackServer server{[](const Received& r) {
        if (r.target == "/missing") return Reply{.status = 404, .body = R"({"error":"no such mailbox"})"};
        return Reply{.status = 502};
    }};
    Client client{Options{}};
    auto missing = Send(client, "GET", server.URL("/missing"));
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"error":"no such mailbox"})");
    auto bad = Send(client, "POST", server.URL("/bad"), "x");
    ASSERT_TRUE(bad) << bad.error().message();
    EXPECT_EQ(bad->status, 502);
    EXPECT_EQ(bad->body, "");
}

TEST(HTTPClient, FollowsRedirects)
{
    LoopbackServer other{Echo};
    LoopbackServer server{[&](const Received& r) {
        if (r.target.starts_with("/r/")) {
            int code = std::stoi(r.target.substr(3));
            return Reply{.status = code, .headers = {{"Location", "/target"}}, .body = "redirect page"};
        }
        if (r.target == "/elsewhere") return Reply{.status = 307, .headers = {{"Location", other.URL("/there")}}};
        if (r.target == "/loop") return Reply{.status = 302, .headers = {{"Location", "/loop"}}};
        if (r.target == "/ftp") return Reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}};
        Reply reply = Echo(r);
        reply.headers.emplace_back("X-Final", "yes");
        return reply;
    }};
    struct Case {
        std::string method;
        std::string body;
        int code;
        std::string want_method;  // at the target
        std::string want_body;
    };
    // 301, 302 and 303 turn every method but GET and HEAD into a bodiless
    // GET; 307 and 308 repeat the request as it was.
    const std::vector<Case> cases = {
        {"GET", "", 301, "GET", ""},
        {"GET", "", 302, "GET", ""},
        {"GET", "", 307, "GET", ""},
        {"HEAD", "", 301, "HEAD", ""},
        {"POST", "body", 301, "GET", ""},
        {"POST", "body", 302, "GET", ""},
        {"POST", "body", 303, "GET", ""},
        {"PUT", "body", 302, "GET", ""},
        {"PUT", "body", 303, "GET", ""},
        {"DELETE", "", 302, "GET", ""},
        {"DELETE", "", 303, "GET", ""},
        {"POST", "body", 307, "POST", "body"},
        {"POST", "body", 308, "POST", "body"},
        {"PUT", "body", 307, "PUT", "body"},
        {"DELETE", "", 308, "DELETE", ""},
    };
    Client client{Options{}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.code));
        auto resp = Send(client, c.method, server.URL("/r/" + std::to_string(c.code)), c.body,
                         {{"Authorization", "Nostr x"}, {"Content-Type", "application/json"}});
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, c.want_body);  // the redirect page is not part of it
        auto reqs = server.requests();
        const Received& got = reqs.back();
        EXPECT_EQ(got.target, "/target");
        EXPECT_EQ(got.method, c.want_method);
        EXPECT_EQ(got.body, c.want_body);
        EXPECT_EQ(got.Header("Authorization"), "Nostr x");  // same origin: kept
        // A body's type goes when the redirect drops the body.
        EXPECT_EQ(got.Header("Content-Type").has_value(), c.method == c.want_method);
        EXPECT_EQ(got.Header("Content-Length").has_value(), !c.want_body.empty());
        // Only the final answer's header fields are reported.
        EXPECT_EQ(std::count_if(resp->headers.begin(), resp->headers.end(), [](const auto& h) { return h.first == "Location"; }), 0);
        EXPECT_EQ(std::count_if(resp->headers.begin(), resp->headers.end(), [](const auto& h) { return h.first == "X-Final"; }), 1);
    }

    // Another origin gets the request without its credentials.
    auto moved = Send(client, "POST", server.URL("/elsewhere"), "body", {{"Authorization", "Nostr x"}, {"X-Other", "1"}});
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->body, "body");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].target, "/there");
    EXPECT_EQ(other.requests()[0].Header("X-Other"), "1");
    EXPECT_FALSE(other.requests()[0].Header("Authorization"));

    Client no_follow{Options{.follow_redirects = false}};
    auto resp = Send(no_follow, "GET", server.URL("/r/302"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(resp->body, "redirect page");

    struct Bad {
        std::string path;
        std::string message;
    };
    for (const auto& bad : std::vector<Bad>{{"/loop", "stopped after 10 redirects"},
                                            {"/ftp", "redirect to ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""}}) {
        auto failed = Send(client, "GET", server.URL(bad.path));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), ErrorKind::Transport);
        EXPECT_EQ(failed.error().message(), "GET " + server.URL(bad.path) + ": " + bad.message);
    }
}

// Sequential requests, whatever their method, travel on one connection.
// Dot segments and escapes in the path reach the server untouched: what the
// caller built (and signed) is what is requested.
TEST(HTTPClient, SendsThePathAsGiven)
{
    LoopbackServer server{Echo};
    Client client{Options{}};
    for (const char* path : {"/v1/messages/..", "/v1/messages/.", "/v1/messages/../mailbox", "/a/./b/../c", "/x/%2e%2e/y",
                             "/v1/messages/%2E%2E?html=1", "/v1/messages?"}) {
        SCOPED_TRACE(path);
        auto resp = Send(client, "DELETE", server.URL(path));
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(server.requests().back().target, path);
    }
}

TEST(HTTPClient, ReusesTheConnection)
{
    LoopbackServer server{Echo};
    Client client{Options{}};
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "GET", "POST"}) {
        auto resp = Send(client, method, server.URL("/x"), method == std::string{"GET"} ? "" : "payload");
        ASSERT_TRUE(resp) << resp.error().message();
    }
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(server.connections(), 1);
}

// Eight threads share one client: every answer reaches the thread that asked
// for it, and connections are handed on between threads instead of being
// opened per request.
TEST(HTTPClient, ConcurrentUse)
{
    LoopbackServer server{Echo};
    Client client{Options{}};
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                std::string body = "thread " + std::to_string(i) + " request " + std::to_string(j);
                auto resp = Send(client, "POST", server.URL("/echo"), body);
                if (!resp || resp->status != 200 || resp->body != body) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_LE(server.connections(), kThreads);
}

// A burst of concurrent requests opens a connection each; once it is over,
// no more than max_idle of them stay open, and later requests reuse those.
TEST(HTTPClient, IdleConnectionsAreBounded)
{
    constexpr int kBurst = 12;
    std::atomic<int> arrived{0};
    // Every request of the burst is held until all have arrived, so each
    // needs a connection of its own.
    LoopbackServer server{[&](const Received& r) {
        if (r.target == "/burst") {
            ++arrived;
            Eventually([&] { return arrived.load() >= kBurst; });
        }
        return Echo(r);
    }};
    Client client{Options{.max_idle = 3}};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kBurst; ++i) {
        threads.emplace_back([&] {
            if (auto resp = Send(client, "GET", server.URL("/burst")); !resp || resp->status != 200) ++failed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(server.connections(), kBurst);
    EXPECT_TRUE(Eventually([&] { return server.openConnections() <= 3; })) << server.openConnections() << " left open";

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send(client, "GET", server.URL("/after")));
    EXPECT_EQ(server.connections(), kBurst);
}

// Requests cancelled while the server holds them close their connections,
// and the process's descriptors come back to where they were: nothing of
// a cancelled request is kept for reuse.
TEST(HTTPClient, CancelledRequestsLeaveNothingOpen)
{
    constexpr size_t kWaits = 30;
    LoopbackServer server{[](const Received& r) { return r.target == "/held" ? Reply{.hold = true} : Echo(r); }};
    Client client{Options{}};
    ASSERT_TRUE(Send(client, "GET", server.URL("/warm")));
    const size_t before = OpenDescriptors();

    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kWaits; ++i) {
        threads.emplace_back([&] {
            auto resp = client.Do(ctx, Request{"GET", server.URL("/held"), {}, {}});
            if (!resp && resp.error().kind() == ErrorKind::Cancelled) ++cancelled;
        });
    }
    ASSERT_TRUE(Eventually([&] { return server.requests().size() == kWaits + 1; }));
    ctx->Cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(cancelled.load(), static_cast<int>(kWaits));
    EXPECT_TRUE(Eventually([&] { return server.holdsEnded().size() == kWaits; })) << server.holdsEnded().size();
    // The first wait took the warm connection from the pool, so none is left.
    EXPECT_TRUE(Eventually([&] { return server.openConnections() == 0; })) << server.openConnections();
    EXPECT_LE(OpenDescriptors(), before);

    auto next = Send(client, "GET", server.URL("/after"));
    ASSERT_TRUE(next) << next.error().message();
}

// The limit covers waiting for the header and reading the body alike; a
// body cut short by the limit is an error, not a truncated answer.
TEST(HTTPClient, OverallTimeLimit)
{
    LoopbackServer server{[](const Received& r) {
        if (r.target == "/slow-body") return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .hold = true};
        return Reply{.hold = true};
    }};
    Client client{Options{.timeout = 300ms}};
    for (const char* path : {"/held", "/slow-body"}) {
        SCOPED_TRACE(path);
        auto start = std::chrono::steady_clock::now();
        auto resp = Send(client, "GET", server.URL(path));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind(), ErrorKind::Transport);
        EXPECT_TRUE(resp.error().message().starts_with("GET " + server.URL(path) + ": Operation timed out")) << resp.error().message();
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 300ms + 10 * kPrompt);
    }
}

// A cancelled context ends a request the server holds open at once, not at
// curl's next progress tick; the client is fine for the next request.
TEST(HTTPClient, CancellationIsPrompt)
{
    LoopbackServer server{[](const Received& r) { return r.target == "/held" ? Reply{.hold = true} : Echo(r); }};
    Client client{Options{}};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto ctx = Context::WithCancel(Context::Background());
        std::chrono::steady_clock::time_point cancelled_at;
        std::thread canceller([&] {
            // Once the server holds this round's request: cancelling earlier
            // would test a connection the server never held.
            Eventually([&] { return server.requests().size() > static_cast<size_t>(2 * round); });
            cancelled_at = std::chrono::steady_clock::now();
            ctx->Cancel();
        });
        auto resp = client.Do(ctx, Request{"GET", server.URL("/held"), {}, {}});
        auto returned_at = std::chrono::steady_clock::now();
        canceller.join();
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(resp.error().message(), "GET " + server.URL("/held") + ": context canceled");
        EXPECT_LT(returned_at - cancelled_at, kPrompt)
            << std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at).count() << " us";

        auto next = Send(client, "POST", server.URL("/echo"), "after");
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(next->body, "after");
    }
    // The server saw each held connection closed by the client.
    EXPECT_TRUE(Eventually([&] { return server.holdsEnded().size() == 3; })) << server.holdsEnded().size();
}

TEST(HTTPClient, ContextDeadlineAndEarlyCancel)
{
    LoopbackServer server{[](const Received&) { return Reply{.hold = true}; }};
    Client client{Options{}};

    auto start = std::chrono::steady_clock::now();
    auto timed = client.Do(Context::WithTimeout(Context::Background(), 200ms), Request{"GET", server.URL("/held"), {}, {}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), ErrorKind::Transport);
    EXPECT_EQ(timed.error().message(), "GET " + server.URL("/held") + ": context deadline exceeded");
    EXPECT_LT(took, 200ms + kPrompt);

    // Nothing is sent on a context that has already ended. (Counting would
    // not do: the server may record the timed-out GET only now.)
    auto ctx = Context::WithCancel(Context::Background());
    ctx->Cancel();
    auto early = client.Do(ctx, Request{"POST", server.URL("/held"), {}, "x"});
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(ErrorKind::Cancelled));
    std::this_thread::sleep_for(50ms);
    for (const auto& r : server.requests()) EXPECT_NE(r.method, "POST");
}

TEST(HTTPClient, AnswerSizeCap)
{
    const std::string big(10000, 'b');
    LoopbackServer server{[&](const Received& r) {
        if (r.target == "/sized") return Reply{.status = 200, .body = big};
        if (r.target == "/error") return Reply{.status = 500, .body = big};
        // No Content-Length: the size shows only while reading.
        return Reply{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big};
    }};
    struct Case {
        std::string path;
        size_t cap;
        bool ok;
        long status;
    };
    const std::vector<Case> cases = {
        {"/sized", 4096, false, 200},
        {"/unsized", 4096, false, 200},
        {"/error", 4096, false, 500},
        {"/sized", 10000, true, 200},
        {"/unsized", 10000, true, 200},
        {"/sized", 0, true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
        Client client{Options{.max_body = c.cap}};
        auto resp = Send(client, "GET", server.URL(c.path));
        if (c.ok) {
            ASSERT_TRUE(resp) << resp.error().message();
            EXPECT_EQ(resp->body, big);
            continue;
        }
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind(), ErrorKind::TooLarge);
        EXPECT_EQ(resp.error().message(), "GET " + server.URL(c.path) + ": answer larger than 4096 bytes");
        const TooLarge* over = base::FindPayload<TooLarge>(base::Error::Wrap("outer: ", resp.error()));
        ASSERT_NE(over, nullptr);
        EXPECT_EQ(over->limit, 4096u);
        EXPECT_EQ(over->status, c.status);
        EXPECT_EQ(over->body, big.substr(0, 4096));
    }
}

TEST(HTTPClient, BrokenAnswers)
{
    LoopbackServer server{[](const Received& r) {
        if (r.target == "/short") return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-A: 1\r\n\r\n0123456789"};
        return Reply{.close = true};
    }};
    Client client{Options{}};
    auto short_body = Send(client, "GET", server.URL("/short"));
    ASSERT_TRUE(short_body) << short_body.error().message();
    EXPECT_TRUE(short_body->truncated);
    EXPECT_EQ(short_body->status, 200);
    EXPECT_EQ(short_body->body, "0123456789");
    EXPECT_EQ(Normalised(short_body->headers), Normalised({{"Content-Length", "100"}, {"X-A", "1"}}));

    auto nothing = Send(client, "GET", server.URL("/nothing"));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), ErrorKind::Transport);
    EXPECT_EQ(nothing.error().message(), "GET " + server.URL("/nothing") + ": Empty reply from server");
}

// Requests that cannot be sent as given fail before any traffic; network
// failures name the method and URL.
TEST(HTTPClient, FailureMessages)
{
    Client client{Options{}};
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/send";
    struct Case {
        Request req;
        ErrorKind kind;
        std::string prefix;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {{"POST", refused, {}, "{}"}, ErrorKind::Transport, "POST " + refused + ": ", "Couldn't connect to server"},
        {{"GET", "not a url", {}, ""}, ErrorKind::Invalid, "GET not a url: ", "invalid URL"},
        {{"GET", "ftp://127.0.0.1/x", {}, ""}, ErrorKind::Invalid, "GET ftp://127.0.0.1/x: ", "unsupported protocol scheme \"ftp\""},
        {{"GET", "http://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: 1"}}, ""}, ErrorKind::Invalid, "GET http://127.0.0.1:1/: ", "invalid header field value"},
        {{"GET", "http://127.0.0.1:1/", {{"Bad Name", "v"}}, ""}, ErrorKind::Invalid, "GET http://127.0.0.1:1/: ", "invalid header field name"},
        {{"GET X", "http://127.0.0.1:1/", {}, ""}, ErrorKind::Invalid, "GET X http://127.0.0.1:1/: ", "invalid method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.method + " " + c.req.url);
        auto resp = client.Do(Context::Background(), c.req);
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind(), c.kind);
        EXPECT_TRUE(resp.error().message().starts_with(c.prefix)) << resp.error().message();
        EXPECT_NE(resp.error().message().find(c.contains), std::string::npos) << resp.error().message();
    }
}
