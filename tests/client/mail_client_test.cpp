#include <gtest/gtest.h>

#include "client/mail_client.h"
#include "tests/internal/http/loopback_server.h"

using namespace larkpost;
using larkpost::http::testing::LoopbackServer;
using larkpost::http::testing::Received;
using larkpost::http::testing::Reply;

namespace {

constexpr char kKey[] = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

}  // namespace

// Answers over the cap are not read to their end. A refusal stays a refusal
// with its status, quoting a few KiB; a success over the cap is an error.
TEST(ClientDo, AnswersAreCapped)
{
    const std::string huge = R"({"error":")" + std::string(client::kServiceMaxAnswer, 'x') + R"("})";
    const std::string fits = R"({"messages":[],"pad":")" + std::string(client::kServiceMaxAnswer - 100, 'x') + R"("})";
    LoopbackServer server{[&](const Received& r) {
        if (r.target == "/v1/mailbox") return Reply{.status = 404, .body = huge};
        if (r.target == "/v1/outbox") return Reply{.status = 200, .body = huge};
        if (r.target == "/.well-known/larkpost") return Reply{.status = 200, .body = huge};
        return Reply{.status = 200, .body = fits};
    }};
    auto c = client::Client::New(server.URL(""), kKey);
    ASSERT_TRUE(c) << c.error().message();
    const client::Client& svc = **c;
    const base::Ctx ctx = base::Context::Background();

    auto refused = svc.Mailbox(ctx);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(client::IsStatus(refused.error(), 404));
    EXPECT_LT(refused.error().message().size(), 4200u);
    EXPECT_TRUE(refused.error().message().starts_with("larkpost: 404 {\"error\":\"xxx")) << refused.error().message().substr(0, 40);
    EXPECT_TRUE(refused.error().message().ends_with(" more bytes cut]"));
    ASSERT_NE(client::AsAPIError(refused.error()), nullptr);
    EXPECT_EQ(client::AsAPIError(refused.error())->Body.size(), client::kServiceMaxAnswer);

    for (auto result : {svc.Outbox(ctx).map([](auto&&) {}), svc.Discovery(ctx).map([](auto&&) {})}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), base::ErrorKind::TooLarge);
        EXPECT_TRUE(result.error().message().ends_with(": answer larger than 16777216 bytes")) << result.error().message();
        const http::TooLarge* over = base::FindPayload<http::TooLarge>(result.error());
        ASSERT_NE(over, nullptr);
        EXPECT_EQ(over->limit, client::kServiceMaxAnswer);
        // Nothing of a cut success travels up with the error.
        EXPECT_TRUE(over->body.empty());
        EXPECT_EQ(client::AsAPIError(result.error()), nullptr);
    }

    // A list just under the cap is read whole.
    auto list = svc.Messages(ctx, "", 500, 0);
    ASSERT_TRUE(list) << list.error().message().substr(0, 200);
    EXPECT_TRUE(list->empty());
}
