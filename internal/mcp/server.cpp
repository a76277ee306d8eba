#include "internal/mcp/server.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "internal/mcp/connection.h"
#include "internal/mcp/validate.h"

namespace larkpost::mcp {

using json::Value;

namespace {

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

constexpr size_t kReadChunk = 64 * 1024;

Value Response(const Value& id, Value result)
{
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return out;
}

Value ErrorResponse(const Value& id, int code, std::string message)
{
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    Value err = Value::object();
    err["code"] = code;
    err["message"] = std::move(message);
    out["error"] = std::move(err);
    return out;
}

Value Notification(std::string_view method, Value params)
{
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["method"] = std::string(method);
    if (!params.is_null()) out["params"] = std::move(params);
    return out;
}

Value ToolResultValue(const CallToolResult& r)
{
    Value content = Value::array();
    for (const auto& text : r.texts) {
        Value item = Value::object();
        item["type"] = "text";
        item["text"] = text;
        content.push_back(std::move(item));
    }
    Value out = Value::object();
    out["content"] = std::move(content);
    if (r.is_error) out["isError"] = true;
    return out;
}

// Whole numbers print without a fraction, as clients written in languages
// with one number type expect.
Value Number(double d)
{
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
        return Value(static_cast<int64_t>(d));
    }
    return Value(d);
}

int LevelIndex(std::string_view level)
{
    for (size_t i = 0; i < std::size(kLogLevels); ++i) {
        if (kLogLevels[i] == level) return static_cast<int>(i);
    }
    return -1;
}

// The parser's complaint without its library prefixes, and short: it quotes
// the token it was reading, which may be most of a huge line.
std::string ParseErrorMessage(std::string detail)
{
    if (detail.rfind("json: ", 0) == 0) detail.erase(0, 6);
    if (detail.rfind("[json.exception.", 0) == 0) {
        if (auto end = detail.find("] "); end != std::string::npos) detail.erase(0, end + 2);
    }
    if (detail.rfind("parse error", 0) != 0) detail = "parse error: " + detail;
    constexpr size_t kMax = 200;
    if (detail.size() > kMax) {
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
        detail.resize(cut);
        detail += "...";
    }
    return detail;
}

bool ValidId(const Value& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

// ---- CallRequest ------------------------------------------------------------

CallRequest::CallRequest(std::string name, Value arguments, Value progress_token, base::Ctx ctx,
                         std::shared_ptr<detail::Connection> conn)
    // Parentheses: braces would wrap a JSON value in an array.
    : m_name(std::move(name)),
      m_arguments(std::move(arguments)),
      m_progress_token(std::move(progress_token)),
      m_ctx(std::move(ctx)),
      m_conn(std::move(conn))
{
}

void CallRequest::Progress(double progress, std::optional<double> total, const std::string& message) const
{
    if (m_progress_token.is_null() || !m_conn || (m_ctx && m_ctx->Done())) return;
    // Held while writing, so notifications of one call leave in the order
    // their values grow.
    std::lock_guard lock{m_mu};
    double value = progress;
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

// ---- Server state -------------------------------------------------------------

struct Server::State {
    struct Call {
        base::Ctx ctx;
        bool cancelled = false;  // by the client: never answered
        std::thread thread;
    };

    explicit State(ServerOptions o) : options{std::move(o)} {}

    ServerOptions options;

    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::map<std::string, Tool> tools;  // std::string orders by unsigned bytes
    std::shared_ptr<detail::Connection> conn;
    bool initialized = false;
    int log_level = 1;  // "info"
    base::Ctx root;
    std::map<std::string, std::shared_ptr<Call>> calls;  // in flight, by the id's JSON text
    size_t running = 0;
    std::vector<std::thread> finished;

    // Reader side (the Run thread only).
    void handleLine(std::string_view line);
    void handleMessage(Value& msg);
    void handleNotification(const std::string& method, const Value& params);
    void handleRequest(const Value& id, const std::string& method, const Value& params);
    void initialize(const Value& id, const Value& params);
    void setLevel(const Value& id, const Value& params);
    void listTools(const Value& id);
    void callTool(const Value& id, const Value& params);
    // The body of a call's thread.
    void runCall(std::shared_ptr<Call> call, std::string key, Value id, std::string name, Value arguments, Value token,
                 Value schema, Handler handler, std::shared_ptr<detail::Connection> out);
    void reap();

    void write(const Value& msg)
    {
        // A failed write is noticed by the reader through the wake pipe.
        conn->Write(msg);
    }
    void fail(const Value& id, int code, std::string message) { write(ErrorResponse(id, code, std::move(message))); }
};

void Server::State::handleLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines carry nothing
    auto parsed = json::Parse(line);
    if (!parsed) {
        fail(nullptr, kParseError, ParseErrorMessage(parsed.error().message()));
        return;
    }
    handleMessage(*parsed);
}

void Server::State::handleMessage(Value& msg)
{
    if (!msg.is_object()) {
        fail(nullptr, kInvalidRequest, "invalid request: a message must be a JSON object");
        return;
    }
    auto id_it = msg.find("id");
    bool has_id = id_it != msg.end();
    Value id = has_id && ValidId(*id_it) ? *id_it : Value(nullptr);

    auto method_it = msg.find("method");
    if (method_it == msg.end()) {
        // An answer to a request of ours; we send none, so it has no taker.
        if (has_id && (msg.contains("result") || msg.contains("error"))) return;
        fail(id, kInvalidRequest, "invalid request: missing method");
        return;
    }
    auto version = msg.find("jsonrpc");
    if (version == msg.end() || *version != "2.0") {
        fail(id, kInvalidRequest, "invalid request: jsonrpc must be \"2.0\"");
        return;
    }
    if (!method_it->is_string()) {
        fail(id, kInvalidRequest, "invalid request: method must be a string");
        return;
    }
    if (has_id && id.is_null()) {
        fail(nullptr, kInvalidRequest, "invalid request: id must be a string or an integer");
        return;
    }
    const std::string& method = method_it->get_ref<const std::string&>();
    Value params = Value::object();
    if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
        if (!p->is_object()) {
            if (has_id) fail(id, kInvalidParams, "invalid params: params must be an object");
            return;
        }
        params = std::move(*p);
    }
    if (!has_id) {
        handleNotification(method, params);
        return;
    }
    handleRequest(id, method, params);
}

void Server::State::handleNotification(const std::string& method, const Value& params)
{
    if (method != "notifications/cancelled") return;  // nothing else asks anything of us
    auto rid = params.find("requestId");
    if (rid == params.end() || !ValidId(*rid)) return;
    std::string reason = "request cancelled";
    if (auto r = params.find("reason"); r != params.end() && r->is_string() && !r->get_ref<const std::string&>().empty()) {
        reason += ": " + r->get<std::string>();
    }
    base::Ctx ctx;
    {
        std::lock_guard lock{mu};
        auto it = calls.find(json::Dump(*rid));
        if (it == calls.end()) return;  // unknown or already answered
        it->second->cancelled = true;
        ctx = it->second->ctx;
        // The id is free again: the client no longer waits for it.
        calls.erase(it);
    }
    ctx->Cancel(base::Error{base::ErrorKind::Cancelled, reason});
}

void Server::State::handleRequest(const Value& id, const std::string& method, const Value& params)
{
    if (method == "initialize") {
        initialize(id, params);
        return;
    }
    if (method == "ping") {
        write(Response(id, Value::object()));
        return;
    }
    bool ready;
    {
        std::lock_guard lock{mu};
        ready = initialized;
    }
    if (!ready) {
        fail(id, kInvalidRequest, "invalid request: server not initialized; send initialize first");
        return;
    }
    if (method == "tools/call") {
        callTool(id, params);
    } else if (method == "tools/list") {
        listTools(id);
    } else if (method == "logging/setLevel") {
        setLevel(id, params);
    } else {
        fail(id, kMethodNotFound, "method not found: " + Quote(method));
    }
}

void Server::State::initialize(const Value& id, const Value& params)
{
    bool again;
    {
        std::lock_guard lock{mu};
        again = initialized;
    }
    if (again) {
        fail(id, kInvalidRequest, "invalid request: initialize may be sent only once");
        return;
    }
    std::string version(std::end(kProtocolVersions)[-1]);
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
        const auto& asked = v->get_ref<const std::string&>();
        if (std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), asked) != std::end(kProtocolVersions)) {
            version = asked;
        }
    }
    Value info = Value::object();
    info["name"] = options.info.name;
    if (!options.info.title.empty()) info["title"] = options.info.title;
    info["version"] = options.info.version;

    Value result = Value::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Value{{"logging", Value::object()}, {"tools", Value{{"listChanged", true}}}};
    result["serverInfo"] = std::move(info);
    if (!options.instructions.empty()) result["instructions"] = options.instructions;
    {
        std::lock_guard lock{mu};
        initialized = true;
    }
    write(Response(id, std::move(result)));
}

void Server::State::setLevel(const Value& id, const Value& params)
{
    auto level = params.find("level");
    if (level == params.end() || !level->is_string()) {
        fail(id, kInvalidParams, "invalid params: missing level");
        return;
    }
    int index = LevelIndex(level->get_ref<const std::string&>());
    if (index < 0) {
        fail(id, kInvalidParams, "invalid params: unknown log level " + Quote(level->get_ref<const std::string&>()));
        return;
    }
    {
        std::lock_guard lock{mu};
        log_level = index;
    }
    write(Response(id, Value::object()));
}

void Server::State::listTools(const Value& id)
{
    Value list = Value::array();
    {
        std::lock_guard lock{mu};
        for (const auto& [name, tool] : tools) {
            Value t = Value::object();
            t["name"] = name;
            t["description"] = tool.description;
            t["inputSchema"] = tool.input_schema.is_null() ? Value{{"type", "object"}} : tool.input_schema;
            if (!tool.annotations.is_null()) t["annotations"] = tool.annotations;
            list.push_back(std::move(t));
        }
    }
    // One page: the list is small and fixed, so there is no cursor.
    write(Response(id, Value{{"tools", std::move(list)}}));
}

void Server::State::reap()
{
    std::vector<std::thread> done;
    {
        std::lock_guard lock{mu};
        done.swap(finished);
    }
    for (auto& t : done) t.join();
}

void Server::State::callTool(const Value& id, const Value& params)
{
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string()) {
        fail(id, kInvalidParams, "invalid params: missing tool name");
        return;
    }
    std::string name = name_it->get<std::string>();
    Value arguments = Value::object();
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
    Value token;
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        if (auto t = meta->find("progressToken"); t != meta->end() && ValidId(*t)) token = *t;
    }

    reap();
    std::string key = json::Dump(id);
    std::unique_lock lock{mu};
    auto tool_it = tools.find(name);
    if (tool_it == tools.end()) {
        lock.unlock();
        fail(id, kInvalidParams, "unknown tool " + Quote(name));
        return;
    }
    if (calls.count(key) != 0) {
        lock.unlock();
        fail(id, kInvalidRequest, "invalid request: id " + key + " is already in use by a running call");
        return;
    }
    auto call = std::make_shared<Call>();
    call->ctx = base::Context::WithCancel(root);
    calls[key] = call;
    ++running;
    // Started under the lock, so the thread finds its handle set when it ends.
    try {
        call->thread = std::thread(&State::runCall, this, call, key, id, std::move(name), std::move(arguments),
                                   std::move(token), tool_it->second.input_schema, tool_it->second.handler, conn);
    } catch (const std::system_error& e) {
        calls.erase(key);
        --running;
        lock.unlock();
        fail(id, kInternalError, std::string("internal error: cannot start the call: ") + e.what());
    }
}

void Server::State::runCall(std::shared_ptr<Call> call, std::string key, Value id, std::string name, Value arguments,
                            Value token, Value schema, Handler handler, std::shared_ptr<detail::Connection> out)
{
    CallToolResult result;
    if (auto violation = Validate(schema.is_null() ? Value{{"type", "object"}} : schema, arguments)) {
        result = {{"validating \"arguments\": " + *violation}, true};
    } else if (!handler) {
        result = {{"tool " + Quote(name) + " has no handler"}, true};
    } else {
        CallRequest request{name, arguments, std::move(token), call->ctx, out};
        try {
            result = handler(call->ctx, request, arguments);
        } catch (const std::exception& e) {
            // A tool failure never ends the server.
            result = {{std::string("internal error: ") + e.what()}, true};
        } catch (...) {
            result = {{"internal error"}, true};
        }
    }
    bool answer;
    {
        std::lock_guard lock{mu};
        answer = !call->cancelled;
        // From here on a cancellation comes too late, and the id is free.
        if (answer) calls.erase(key);
    }
    if (answer) out->Write(Response(id, ToolResultValue(result)));
    std::lock_guard lock{mu};
    finished.push_back(std::move(call->thread));
    --running;
    cv.notify_all();
}

// ---- Server -------------------------------------------------------------------

Server::Server(ServerOptions options) : m_state{std::make_unique<State>(std::move(options))} {}

Server::~Server() = default;

void Server::AddTool(Tool tool)
{
    std::shared_ptr<detail::Connection> conn;
    {
        std::lock_guard lock{m_state->mu};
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

    State& s = *m_state;
    auto conn = std::make_shared<detail::Connection>(out_fd);
    if (!conn->Ok()) return base::Fail(base::ErrorKind::Io, std::string("mcp: creating a pipe: ") + std::strerror(errno));
    {
        std::lock_guard lock{s.mu};
        s.conn = conn;
        s.initialized = false;
        s.log_level = 1;
        s.root = base::Context::WithCancel(base::Context::Background());
    }

    base::Status status;
    std::vector<char> buf(kReadChunk);
    std::vector<char> line;  // a vector, because it reserves exactly what it is asked
    bool skipping = false;  // inside a line that passed the cap
    const size_t cap = s.options.max_line_bytes;
    auto too_long = [&] {
        s.fail(nullptr, kInvalidRequest,
               "invalid request: message line longer than the limit of " + std::to_string(cap) + " bytes");
    };

    bool input_open = true;
    while (input_open && !conn->Broken()) {
        pollfd fds[2] = {{in_fd, POLLIN, 0}, {conn->WakeFd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            status = base::Fail(base::ErrorKind::Transport, std::string("mcp: waiting for input: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLNVAL) {
            status = base::Fail(base::ErrorKind::Transport, "mcp: reading input: bad file descriptor");
            break;
        }
        if (fds[0].revents == 0) continue;
        ssize_t n = read(in_fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            status = base::Fail(base::ErrorKind::Transport, std::string("mcp: reading input: ") + std::strerror(errno));
            break;
        }
        if (n == 0) {
            // The last line may lack its line feed.
            if (skipping) {
                too_long();
            } else if (!line.empty()) {
                s.handleLine({line.data(), line.size()});
            }
            input_open = false;
            break;
        }
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        while (!chunk.empty() && !conn->Broken()) {
            size_t nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (!skipping) {
                if (line.size() + part.size() > cap) {
                    skipping = true;
                    std::vector<char>().swap(line);
                } else {
                    if (size_t need = line.size() + part.size(); need > line.capacity()) {
                        // Past one read, room for the longest line at once:
                        // growing by copies would hold up to one and a half
                        // times the cap, while pages never written cost
                        // nothing.
                        line.reserve(std::min(cap, need <= kReadChunk ? std::max(need, 2 * line.capacity()) : cap));
                    }
                    line.insert(line.end(), part.begin(), part.end());
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (skipping) {
                too_long();
                skipping = false;
            } else {
                s.handleLine({line.data(), line.size()});
            }
            if (line.capacity() > kReadChunk) {
                std::vector<char>().swap(line);
            } else {
                line.clear();
            }
        }
    }

    if (status && conn->Broken() && input_open) {
        status = base::Fail(base::ErrorKind::Transport, "mcp: writing output: " + conn->Failure());
    }

    // End every call still running and wait for it; its answer, if the
    // client did not cancel it, is still written.
    s.root->Cancel(base::Error{base::ErrorKind::Cancelled, "input closed"});
    {
        std::unique_lock lock{s.mu};
        s.cv.wait(lock, [&] { return s.running == 0; });
    }
    s.reap();
    conn->Close();
    {
        std::lock_guard lock{s.mu};
        s.calls.clear();
        s.conn.reset();
        s.initialized = false;
        s.root.reset();
    }
    return status;
}

}  // namespace larkpost::mcp
