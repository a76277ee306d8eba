// A Model Context Protocol server over a byte stream (stdio): JSON-RPC 2.0,
// one message per line. It offers tools and logging and nothing else, and it
// knows nothing of what its tools do.
//
// The pieces, one file each: transport.* (the byte stream: descriptors or
// memory), line_reader.* (framing and the line cap), jsonrpc.* (envelopes
// and error codes), dispatch.* (what each method does), runner.* (the call
// threads), connection.* (whole-line output), validate.* (argument schemas).
//
// Threads: Run reads and dispatches on the calling thread; every tools/call
// runs on a thread of its own with a cancellable context, so a tool that
// blocks for minutes holds up neither ping nor other tools. Whole lines are
// written under one lock, so answers may come out of order but never
// interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/mcp/transport.h"

namespace larkpost::mcp {

// Longest message line we read. A longer line is skipped as it streams past
// (never held whole) and answered with an error, so a runaway client cannot
// exhaust our memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Deepest nesting of arrays and objects we read in a message. A deeper line
// is answered with a parse error: the parser stops at the bound, so no
// recursive step after it (copies, schema checks, printing) takes a stack
// frame the client chooses the number of. Tool arguments never come near it.
inline constexpr std::size_t kMaxNestingDepth = 256;

// Most tool calls that run at once. Each holds a thread of its own (a wait
// may hold it for ten minutes), so without a bound a client could have us
// make threads until the system refuses; 64 is far beyond what one agent
// runs at once. A call beyond it is refused at once with a JSON-RPC error
// (-32000, "server busy") naming the figure: the tool never ran, so there is
// no tool result to give, and the client may simply call again later.
inline constexpr std::size_t kMaxCallsInFlight = 64;

// Protocol revisions we speak, oldest first; the last is what we answer a
// client that asks for one we do not know.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Revisions without a session: no initialize; every request names its
// revision and the client's capabilities in its _meta, and server/discover
// tells what we are. Served beside the revisions above on the same stream: a
// request that names a revision in _meta is served statelessly, anything
// else belongs to the session initialize opened.
inline constexpr std::string_view kStatelessProtocolVersions[] = {"2026-07-28"};

// Log levels of the protocol, least severe first (RFC 5424 order).
inline constexpr std::string_view kLogLevels[] = {"debug", "info", "notice", "warning",
                                                  "error", "critical", "alert", "emergency"};

struct Implementation {
    std::string name, title, version;
};

struct ServerOptions {
    Implementation info;
    std::string instructions;
    std::size_t max_line_bytes = kMaxLineBytes;
    std::size_t max_calls_in_flight = kMaxCallsInFlight;
};

// What a tool answers: text items, and whether they report a failure.
struct CallToolResult {
    std::vector<std::string> texts;
    bool is_error = false;
};

// A question for the user of the client's host, put as a form (the
// protocol's elicitation, form mode): the host shows the message and a field
// per property of schema, and the user accepts with values, declines or
// cancels.
struct Question {
    std::string key;      // names the question within its call
    std::string message;  // for a person
    json::Value schema;   // an object schema of primitive properties
    std::chrono::seconds timeout{300};
};

struct Answer {
    enum class Action { Accept,
                        Decline,
                        Cancel };
    Action action = Action::Cancel;
    json::Value content;  // the form's values; an object when accepted
};

// Why a question got no answer: the payload of CallRequest::Ask's error.
enum class Unanswered {
    CannotAsk,  // the client did not declare it can ask its user, or could not
    TimedOut,   // no answer within the question's time-out
    CallEnded,  // the call was cancelled, or the connection ended, meanwhile
    // Stateless revisions: the question is this call's result now; the
    // client asks its user and calls again with the answer. The handler
    // returns at once, with anything: its result is not sent.
    Put,
};
const Unanswered* AsUnanswered(const base::Error& err);

namespace detail {
class Connection;
struct Asking;
}  // namespace detail

// What a handler sees of its call. Valid only while the handler runs.
class CallRequest {
public:
    const std::string& Name() const { return m_name; }
    const json::Value& Arguments() const { return m_arguments; }
    bool HasProgressToken() const { return !m_progress_token.is_null(); }

    // Sends notifications/progress for this call. The protocol wants progress
    // to grow with every notification, so a value that does not exceed the
    // last one sent is raised to one more than it. Does nothing when the
    // client gave no progress token or the call has been cancelled.
    void Progress(double progress, std::optional<double> total, const std::string& message) const;

    // Puts the question to the client's user and waits for the answer, the
    // call's cancellation or the question's time-out; the client is told
    // when we stop waiting. Under a session this is a request of ours
    // (elicitation/create); under a stateless revision, the call's result
    // becomes the question (error Put), and the answer comes with the
    // client's next call of the tool with the same arguments, which asks
    // the same question again (same key, message and schema) and gets it.
    // The errors carry an Unanswered payload and a message for the agent.
    [[nodiscard]] base::Result<Answer> Ask(const Question& question) const;

private:
    friend class Server;
    CallRequest(std::string name, json::Value arguments, json::Value progress_token, base::Ctx ctx,
                std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::Asking> asking = nullptr);

    std::string m_name;
    json::Value m_arguments;
    json::Value m_progress_token;  // null when absent
    base::Ctx m_ctx;
    std::shared_ptr<detail::Connection> m_conn;
    mutable std::mutex m_mu;
    mutable std::optional<double> m_last_progress;
    std::shared_ptr<detail::Asking> m_asking;  // null: this call cannot ask
};

using Handler = std::function<CallToolResult(const base::Ctx&, const CallRequest&, const json::Value& arguments)>;

struct Tool {
    std::string name, description;
    json::Value annotations;   // null: none
    json::Value input_schema;  // null: any object
    Handler handler;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers a tool, replacing one of the same name. Its arguments are
    // validated against input_schema before the handler sees them. Adding a
    // tool while a client is connected tells it the list changed.
    void AddTool(Tool tool);

    // Registers a tool whose arguments decode into In; the schema is In's.
    template <json::Record In>
    void AddTypedTool(std::string name, std::string description, json::Value annotations,
                      std::function<CallToolResult(const base::Ctx&, const CallRequest&, const In&)> fn)
    {
        Tool tool{std::move(name), std::move(description), std::move(annotations), json::SchemaOf<In>(), {}};
        tool.handler = [fn = std::move(fn)](const base::Ctx& ctx, const CallRequest& req,
                                            const json::Value& arguments) -> CallToolResult {
            In in{};
            if (auto st = json::FromValue(arguments, in); !st) return {{st.error().message()}, true};
            return fn(ctx, req, in);
        };
        AddTool(std::move(tool));
    }

    // Sends notifications/message when level is at least the one the client
    // asked for with logging/setLevel ("info" until it asks). Unknown levels
    // and messages before initialisation are dropped.
    void Log(std::string level, json::Value data);

    // Serves one connection until the input ends, then cancels the calls
    // still running, waits for them and writes their answers (all but those
    // the client cancelled itself). Returns an error only for a fatal
    // transport failure: unreadable input, or output that can no longer be
    // written while the input is still open. Ignores SIGPIPE for the whole
    // process, so a client that goes away ends us with an error, not a
    // signal.
    [[nodiscard]] base::Status Run(int in_fd, int out_fd);

    // The same over any transport; Run is this over descriptors.
    [[nodiscard]] base::Status Serve(Transport& transport);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Makes stray writes to standard output impossible: moves the real standard
// output to a private close-on-exec descriptor, which it returns for protocol
// output, and points descriptor 1 at standard error.
[[nodiscard]] base::Result<int> ClaimStdout();

}  // namespace larkpost::mcp
