#include <gtest/gtest.h>

#include "client/client.h"
#include "tests/internal/http/loopback_server.h"

using namespace larkpost;
using larkpost::http::testing::LoopbackServer;
using larkpost::http::testing::Received;
using larkpost::http::testing::Reply;

namespace {

constexpr char kKey[] = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

}  // namespace

// Hostile ids through every operation that puts an id in the path: what is
// sent stays inside its own segment, and the ids that cannot are refused
// without a request.
TEST(MessageIds, StayInTheirPathSegment)
{
    LoopbackServer server{[](const Received&) { return Reply{.status = 404, .body = R"({"error":"no such message"})"}; }};
    auto c = client::Client::New(server.URL(""), kKey);
    ASSERT_TRUE(c) << c.error().message();
    const client::Client& svc = **c;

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
