/*
 * Drives one connection from its first byte to its last and sends the server's notifications. Run
 * wraps two descriptors in a transport and hands it to Serve, which reads chunks, has the line
 * reader cut them into lines and passes each line to the shared state for dispatch. That state is
 * guarded by its mutex; AddTool and Log copy the connection pointer under it and write after
 * releasing it, so a slow client does not hold up others who need the lock. Serve ends by stopping
 * the runner first and the connection second.
 */
#include "internal/mcp/server.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <vector>

#include "internal/mcp/connection.h"
#include "internal/mcp/dispatch.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/line_reader.h"

namespace larkpost::mcp {

using json::Value;
using namespace detail;

// ---- CallRequest ------------------------------------------------------------

CallRequest::CallRequest(std::string name, Value arguments, Value progress_token, base::Ctx ctx,
                         std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::Asking> asking)
    // Parentheses: braces would wrap a JSON value in an array.
    : m_name(std::move(name)),
      m_arguments(std::move(arguments)),
      m_progress_token(std::move(progress_token)),
      m_ctx(std::move(ctx)),
      m_conn(std::move(conn)),
      m_asking(std::move(asking))
{
}

void CallRequest::Progress(double progress, std::optional<double> total, const std::string& message) const
{
    // A missing context counts as not cancelled.
    if (m_progress_token.is_null() || !m_conn || (m_ctx && m_ctx->Done())) return;
    // Held while writing, so notifications of one call leave in the order
    // their values grow.
    std::lock_guard lock{m_mu};
    double value = progress;
    // A first value that is not finite becomes 0. After 5 was sent, 3 goes out as 6, and a NaN
    // after that as 7.
    if (!std::isfinite(value) || (m_last_progress && !(value > *m_last_progress))) {
        value = m_last_progress ? *m_last_progress + 1 : 0;
    }
    m_last_progress = value;
    Value params = Value::object();
    params["progressToken"] = m_progress_token;
    params["progress"] = Number(value);
    if (total && std::isfinite(*total)) params["total"] = Number(*total);
    if (!message.empty()) params["message"] = message;
    m_conn->Write(Notification("notifications/progress", std::move(params)));
}

// ---- Server -------------------------------------------------------------------

Server::Server(ServerOptions options) : m_state{std::make_unique<State>(std::move(options))} {}

Server::~Server() = default;

void Server::AddTool(Tool tool)
{
    std::shared_ptr<detail::Connection> conn;
    {
        std::lock_guard lock{m_state->mu};
        // Copied first, because the tool is moved from in the next statement.
        std::string name = tool.name;
        m_state->tools[name] = std::move(tool);
        if (m_state->initialized) conn = m_state->conn;
    }
    if (conn) conn->Write(Notification("notifications/tools/list_changed", nullptr));
}

void Server::Log(std::string level, json::Value data)
{
    int index = LevelIndex(level);
    if (index < 0) return;
    std::shared_ptr<detail::Connection> conn;
    {
        std::lock_guard lock{m_state->mu};
        if (!m_state->initialized || index < m_state->log_level) return;
        conn = m_state->conn;
    }
    if (!conn) return;
    Value params = Value::object();
    params["level"] = std::move(level);
    params["data"] = std::move(data);
    conn->Write(Notification("notifications/message", std::move(params)));
}

base::Status Server::Run(int in_fd, int out_fd)
{
    // A client that goes away must end us with EPIPE, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    FdTransport transport{in_fd, out_fd};
    if (!transport.Ok()) return base::Fail(base::ErrorKind::Io, std::string("mcp: creating a pipe: ") + std::strerror(errno));
    return Serve(transport);
}

base::Status Server::Serve(Transport& transport)
{
    State& s = *m_state;
    auto conn = std::make_shared<detail::Connection>(transport);
    {
        // Each connection starts afresh, with level 1, which is "info" in kLogLevels; the
        // registered tools stay.
        std::lock_guard lock{s.mu};
        s.conn = conn;
        s.initialized = false;
        s.client_capabilities = nullptr;
        s.log_level = 1;
    }
    s.runner.Open();

    const size_t cap = s.options.max_line_bytes;
    LineReader reader{cap};
    // Feed and Finish both hand their lines here. False tells that the output has failed, so
    // further lines could not be answered.
    auto sink = [&](const Line& line) {
        if (line.too_long) {
            s.fail(nullptr, kInvalidRequest,
                   "invalid request: message line longer than the limit of " + std::to_string(cap) + " bytes");
        } else {
            s.handleLine(line.text);
        }
        return !conn->Broken();
    };

    base::Status status;
    std::vector<char> buf(LineReader::kReadChunk);
    bool input_open = true;
    while (!conn->Broken()) {
        auto n = transport.Read(buf);
        if (!n) {
            // Interrupted: the output failed, which the loop condition sees.
            if (n.error().Is(base::ErrorKind::Cancelled)) continue;
            status = base::Fail(n.error());
            break;
        }
        if (*n == 0) {
            reader.Finish(sink);
            input_open = false;
            break;
        }
        reader.Feed({buf.data(), *n}, sink);
    }

    // A client that closes both ends has simply left: once the input has ended, failed output is
    // no error. A read error already in status is kept.
    if (status && conn->Broken() && input_open) {
        status = base::Fail(base::ErrorKind::Transport, "mcp: writing output: " + conn->Failure());
    }

    // End every call still running and wait for it; its answer, if the
    // client did not cancel it, is still written.
    s.runner.Close("input closed");
    // Only now, as the calls that just ended wrote their answers through this connection.
    conn->Close();
    {
        // With the pointer gone, AddTool and Log write nothing until another client has
        // initialised.
        std::lock_guard lock{s.mu};
        s.conn.reset();
        s.initialized = false;
    }
    return status;
}

}  // namespace larkpost::mcp
