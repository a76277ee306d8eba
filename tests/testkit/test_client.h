// A mail service client for unit tests, aimed at a loopback server and
// signing with a fixed key (the secret key 1).
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "client/mail_client.h"
#include "tests/internal/http/loopback_server.h"

namespace larkpost::testkit {

inline std::shared_ptr<const client::Client> TestClient(const http::testing::LoopbackServer& server)
{
    auto c = client::Client::New(server.URL(""), "0000000000000000000000000000000000000000000000000000000000000001");
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
}

}  // namespace larkpost::testkit
