#include "client/mail_client.h"

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/testkit/test_client.h"

namespace larkpost {
namespace {

std::string discoveryAsking(int64_t pow)
{
    return R"({"service":"test","create_pow":)" + std::to_string(pow) + "}";
}

}  // namespace

TEST(CreateMailbox, ProofOfWorkAboveTheCeilingIsRefusedAtOnce)
{
    struct Case {
        int64_t pow;
        bool mined;
    };
    const Case cases[] = {
        {8, true},
        {client::kMaxCreatePoW + 1, false},
        {60, false},
        {256, false},
        {1'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pow);
        http::testing::LoopbackServer server{[&](const http::testing::Received& r) {
            if (r.target == "/.well-known/larkpost") return http::testing::Reply{200, {}, discoveryAsking(c.pow)};
            return http::testing::Reply{201, {}, R"({"addresses":["a@test"]})"};
        }};
        auto box = testkit::TestClient(server)->CreateMailbox(base::Context::Background(), "agent");
        const auto requests = server.requests();
        if (c.mined) {
            ASSERT_TRUE(box) << box.error().message();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].method, "POST");
            continue;
        }
        ASSERT_FALSE(box);
        EXPECT_TRUE(box.error().Is(base::ErrorKind::Invalid));
        EXPECT_NE(box.error().message().find("difficulty " + std::to_string(c.pow)), std::string::npos)
            << box.error().message();
        EXPECT_NE(box.error().message().find("at most " + std::to_string(client::kMaxCreatePoW)), std::string::npos);
        ASSERT_EQ(requests.size(), 1u);  // the discovery document only
    }
}

// Hostile ids through every operation that puts an id in the path: what is
// sent stays inside its own segment, and the ids that cannot are refused
// without a request.
TEST(MessageIds, StayInTheirPathSegment)
{
    http::testing::LoopbackServer server{[](const http::testing::Received&) { return http::testing::Reply{.status = 404, .body = R"({"error":"no such message"})"}; }};
    auto client = testkit::TestClient(server);
    ASSERT_TRUE(client);
    const client::Client& svc = *client;

    using Call = std::function<base::Status(const std::string&)>;
    const base::Ctx ctx = base::Context::Background();
    const std::pair<std::string, Call> operations[] = {
        {"/v1/messages/", [&](const std::string& id) { return svc.Message(ctx, id, false).map([](auto&&) {}); }},
        {"/v1/messages/", [&](const std::string& id) { return svc.DeleteMessage(ctx, id); }},
        {"/v1/invoices/", [&](const std::string& id) { return svc.InvoiceStatus(ctx, id).map([](auto&&) {}); }},
    };
    struct Case {
        std::string id;
        std::string segment;  // empty: refused before sending
    };
    const Case cases[] = {
        {".", ""},
        {"..", ""},
        {"", ""},
        {"%2e%2e", "%252e%252e"},
        {"a/b", "a%2Fb"},
        {"../mailbox", "..%2Fmailbox"},
        {"?x=1", "%3Fx=1"},
        {"#f", "%23f"},
        {"a\r\nX-Injected: 1", "a%0D%0AX-Injected:%201"},
    };
    for (const auto& [prefix, call] : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(prefix + " id \"" + c.id + "\"");
            const size_t before = server.requests().size();
            auto st = call(c.id);
            ASSERT_FALSE(st);
            if (c.segment.empty()) {
                EXPECT_EQ(st.error().kind(), base::ErrorKind::Invalid);
                EXPECT_NE(st.error().message().find("id \"" + c.id + "\""), std::string::npos) << st.error().message();
                EXPECT_EQ(server.requests().size(), before);
                continue;
            }
            EXPECT_TRUE(client::IsStatus(st.error(), 404)) << st.error().message();
            ASSERT_EQ(server.requests().size(), before + 1);
            EXPECT_EQ(server.requests().back().target, prefix + c.segment);
        }
    }
}

}  // namespace larkpost
