#include "client/client.h"

#include <string>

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

}  // namespace larkpost
