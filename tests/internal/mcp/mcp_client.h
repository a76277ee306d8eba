// An in-process client for the MCP server tests: a Server running on its own
// thread between two pipes, and helpers to send lines and read answers.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/mcp/server.h"

namespace larkpost::mcp::testing {

using json::Value;

inline ServerOptions TestOptions()
{
    return ServerOptions{Implementation{"demo", "Demo server", "1.2.3"}, "Use the tools."};
}

class PipeClient {
public:
    explicit PipeClient(ServerOptions options = TestOptions()) : m_server{std::move(options)}
    {
        EXPECT_EQ(pipe2(m_in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(m_out, O_CLOEXEC), 0);
    }
    ~PipeClient()
    {
        CloseInput();
        if (m_runner.joinable()) m_runner.join();
        for (int fd : {m_in[0], m_out[0], m_out[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    Server& server() { return m_server; }
    bool RunEnded() const { return m_ended.load(); }
    int InputFd() const { return m_in[1]; }

    void Start()
    {
        m_runner = std::thread([this] {
            m_status = m_server.Run(m_in[0], m_out[1]);
            m_ended = true;
        });
    }

    // Writes raw bytes to the server's input.
    void SendRaw(std::string_view bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(m_in[1], bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << "writing to the server failed";
            done += static_cast<size_t>(n);
        }
    }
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
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                auto v = json::Parse(line);
                EXPECT_TRUE(v.has_value()) << "server wrote a line that is not JSON: " << line;
                if (!v) return std::nullopt;
                return *v;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_out[0], POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r <= 0) continue;
            char buf[65536];
            ssize_t n = read(m_out[0], buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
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

    void CloseInput()
    {
        if (m_in[1] >= 0) {
            close(m_in[1]);
            m_in[1] = -1;
        }
    }
    void CloseOutputReader()
    {
        close(m_out[0]);
        m_out[0] = -1;
    }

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
        if (m_out[1] >= 0) {
            close(m_out[1]);
            m_out[1] = -1;
        }
        std::vector<Value> out;
        while (auto msg = Next()) out.push_back(*msg);
        return out;
    }

private:
    Server m_server;
    int m_in[2] = {-1, -1};
    int m_out[2] = {-1, -1};
    std::thread m_runner;
    base::Status m_status;
    std::atomic<bool> m_ended{false};
    std::string m_buffer;
    std::vector<Value> m_seen;
};

inline Value ErrorCode(const Value& answer)
{
    if (!answer.contains("error")) return nullptr;
    return answer["error"]["code"];
}

}  // namespace larkpost::mcp::testing
