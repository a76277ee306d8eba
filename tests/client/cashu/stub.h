// A stub wallet service (mint or Zapdock) on loopback for the client tests:
// answers each test sets, and helpers to build those answers.
#pragma once

#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "tests/internal/http/loopback_server.h"

namespace larkpost::cashu::testing {

using http::testing::LoopbackServer;
using http::testing::Received;
using http::testing::Reply;

inline Reply JSON(int status, std::string body)
{
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

inline Reply Text(int status, std::string body, std::string content_type = "text/html; charset=utf-8")
{
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

// A JSON object of exactly `size` bytes: `prefix` members, then "pad".
inline std::string PaddedJSON(const std::string& prefix, size_t size)
{
    const std::string head = "{" + prefix + ",\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Fails for every header of r beyond what HTTP/1.1 and curl add (Host,
// Accept, Content-Length) and the lower-case names in `ours`.
inline void ExpectOnlyHeaders(const Received& r, const std::vector<std::string_view>& ours)
{
    for (const auto& [name, value] : r.headers) {
        std::string n = name;
        for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        bool known = n == "host" || n == "accept" || n == "content-length";
        for (std::string_view o : ours) known = known || n == o;
        EXPECT_TRUE(known) << "unexpected header " << name << ": " << value;
    }
}

// The answer each test sets; the handler runs on the server's threads.
// Without one the service answers 500.
class ServiceStub : public ::testing::Test {
protected:
    void Answer(std::function<Reply(const Received&)> fn)
    {
        std::lock_guard lock{m_mu};
        m_answer = std::move(fn);
    }
    void Answer(Reply reply)
    {
        Answer([reply](const Received&) { return reply; });
    }

    LoopbackServer server{[this](const Received& r) {
        std::function<Reply(const Received&)> fn;
        {
            std::lock_guard lock{m_mu};
            fn = m_answer;
        }
        return fn ? fn(r) : Text(500, "no answer set", "text/plain");
    }};
    base::Ctx ctx = base::Context::Background();

private:
    std::mutex m_mu;
    std::function<Reply(const Received&)> m_answer;
};

}  // namespace larkpost::cashu::testing
