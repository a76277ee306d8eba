// An in-process client for the MCP server tests: a Server running on its own
// thread over an in-memory transport, and helpers to send lines and read
// answers.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/mcp/server.h"
#include "internal/mcp/transport.h"

namespace larkpost::mcp::testing {

using json::Value;

inline ServerOptions TestOptions()
{
    return ServerOptions{Implementation{"demo", "Demo server", "1.2.3"}, "Use the tools."};
}

class TestClient {
public:
    explicit TestClient(ServerOptions options = TestOptions()) : m_server{std::move(options)} {}
    ~TestClient()
    {
        CloseInput();
        if (m_runner.joinable()) m_runner.join();
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    Server& server() { return m_server; }
    bool RunEnded() const { return m_ended.load(); }

    void Start()
    {
        m_runner = std::thread([this] {
            m_status = m_server.Serve(m_transport);
            m_ended = true;
        });
    }

    // Writes raw bytes to the server's input.
    void SendRaw(std::string_view bytes) { ASSERT_TRUE(m_transport.Send(bytes)) << "the server's input is closed"; }
    void SendLine(std::string_view line) { SendRaw(std::string(line) + "\n"); }
    void Send(const Value& msg) { SendLine(json::Dump(msg)); }

    void Request(const Value& id, const std::string& method, Value params = nullptr)
    {
        Value msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) msg["params"] = std::move(params);
        Send(msg);
    }
    void Notify(const std::string& method, Value params = nullptr)
    {
        Value msg = {{"jsonrpc", "2.0"}, {"method", method}};
        if (!params.is_null()) msg["params"] = std::move(params);
        Send(msg);
    }
    void CallTool(const Value& id, const std::string& name, std::optional<Value> arguments = Value::object(),
                  Value progress_token = nullptr)
    {
        Value params = {{"name", name}};
        if (arguments) params["arguments"] = *arguments;
        if (!progress_token.is_null()) params["_meta"] = {{"progressToken", progress_token}};
        Request(id, "tools/call", params);
    }

    // The next message the server wrote, or nothing after the timeout.
    std::optional<Value> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto line = m_transport.NextLine(timeout);
        if (!line) return std::nullopt;
        auto v = json::Parse(*line);
        EXPECT_TRUE(v.has_value()) << "server wrote a line that is not JSON: " << *line;
        if (!v) return std::nullopt;
        return *v;
    }

    // Reads until the answer with this id; what comes before it is kept in
    // Seen().
    Value Await(const Value& id)
    {
        while (auto msg = Next()) {
            if (msg->contains("id") && (*msg)["id"] == id && !msg->contains("method")) return *msg;
            m_seen.push_back(*msg);
        }
        ADD_FAILURE() << "no answer for id " << json::Dump(id);
        return nullptr;
    }
    const std::vector<Value>& Seen() const { return m_seen; }
    void ClearSeen() { m_seen.clear(); }

    // Negotiates the session.
    Value Initialize(const std::string& version = "2025-11-25")
    {
        Request(0, "initialize",
                {{"protocolVersion", version},
                 {"capabilities", Value::object()},
                 {"clientInfo", {{"name", "test"}, {"version", "0"}}}});
        Value answer = Await(0);
        Notify("notifications/initialized");
        return answer;
    }

    void CloseInput() { m_transport.CloseInput(); }
    // From now on every write of the server fails, as on a closed pipe.
    void BreakOutput(std::string reason = "Broken pipe") { m_transport.BreakOutput(std::move(reason)); }

    // Ends the input, waits for Run and returns its outcome.
    base::Status Finish()
    {
        CloseInput();
        if (m_runner.joinable()) m_runner.join();
        return m_status;
    }

    // After Finish: every message the server wrote and that was not read yet.
    std::vector<Value> Drain()
    {
        m_transport.CloseOutput();
        std::vector<Value> out;
        while (auto msg = Next()) out.push_back(*msg);
        return out;
    }

private:
    MemoryTransport m_transport;
    Server m_server;
    std::thread m_runner;
    base::Status m_status;
    std::atomic<bool> m_ended{false};
    std::vector<Value> m_seen;
};

inline Value ErrorCode(const Value& answer)
{
    if (!answer.contains("error")) return nullptr;
    return answer["error"]["code"];
}

}  // namespace larkpost::mcp::testing
