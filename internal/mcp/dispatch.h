// What the server does with each message it reads: the protocol's methods,
// answered on the connection or handed to the runner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "internal/mcp/ask.h"
#include "internal/mcp/connection.h"
#include "internal/mcp/runner.h"
#include "internal/mcp/server.h"

namespace larkpost::mcp {

// Where the answer to one message goes; called exactly once per message,
// with nothing for a message that gets no answer.
using Reply = std::function<void(std::optional<json::Value>)>;

// The level's place in kLogLevels, or -1 for a name we do not know.
int LevelIndex(std::string_view level);

struct Server::State {
    explicit State(ServerOptions o) : options{std::move(o)}, runner{options.max_calls_in_flight} {}

    ServerOptions options;
    detail::Runner runner;

    std::mutex mu;                      // guards everything below
    std::map<std::string, Tool> tools;  // std::string orders by unsigned bytes
    std::shared_ptr<detail::Connection> conn;
    bool initialized = false;
    std::string version;  // the revision initialize agreed on
    json::Value client_capabilities;  // as initialize declared them
    int log_level = 1;                // "info"

    // Questions for the client's user (each guards itself).
    const std::shared_ptr<detail::Asks> asks = std::make_shared<detail::Asks>();
    const std::shared_ptr<detail::Rounds> rounds = std::make_shared<detail::Rounds>();

    // Reader side (the Run thread only).
    void handleLine(std::string_view line);
    void handleMessage(json::Value& msg, const Reply& reply);
    void handleBatch(json::Value& batch);
    void handleNotification(const std::string& method, const json::Value& params);
    void handleRequest(const json::Value& id, const std::string& method, const json::Value& params, const Reply& reply);
    void initialize(const json::Value& id, const json::Value& params, const Reply& reply);
    void setLevel(const json::Value& id, const json::Value& params, const Reply& reply);
    void handleStateless(const json::Value& id, const std::string& method, const json::Value& params,
                         const json::Value& claim, const Reply& reply);
    void discover(const json::Value& id, const Reply& reply);
    void listTools(const json::Value& id, const Reply& reply, bool stateless);
    void callTool(const json::Value& id, const json::Value& params, const Reply& reply, bool stateless);
    // What every stateless result carries besides its own members.
    json::Value statelessResult(json::Value result) const;
    json::Value serverInfo() const;

    // What a call's thread does: validate, run the handler, catch.
    static CallToolResult runTool(const base::Ctx& ctx, const std::string& name, json::Value arguments,
                                  json::Value token, const json::Value& schema, const Handler& handler,
                                  const std::shared_ptr<detail::Connection>& out,
                                  std::shared_ptr<detail::Asking> asking);
    // How a call asks its user, under the session or statelessly.
    std::shared_ptr<detail::Asking> asking(const std::string& name, const json::Value& arguments,
                                           const json::Value& params, bool stateless);

    // Answers on the connection; a failed write is noticed by the reader.
    Reply direct();
    void fail(const json::Value& id, int code, std::string message);
};

}  // namespace larkpost::mcp
