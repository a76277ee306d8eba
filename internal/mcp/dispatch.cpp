/*
 * Takes an input line through parsing, envelope checks and routing to a JSON-RPC answer.
 * handleMessage serves single messages and batch members alike and answers through a Reply, which
 * either writes at once or adds to a batch. A request that names a revision in its _meta is served
 * without a session; most others must follow a successful initialize. Tool calls are handed to the
 * runner, whose body builds the response, while other requests are answered before their handler
 * returns. The mutex mu guards the session fields and the tool map, and is released before a reply
 * is made.
 */
#include "internal/mcp/dispatch.h"

#include <algorithm>
#include <exception>

#include "internal/base/quote.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/line_reader.h"
#include "internal/mcp/validate.h"

namespace larkpost::mcp {

using json::Value;
using namespace detail;

namespace {

// With no texts the content is an empty array, not a missing member. The isError member appears
// just for failures.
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

}  // namespace

// The match is exact, case included. The index is what setLevel stores, and it reports -1 as
// invalid params.
int LevelIndex(std::string_view level)
{
    for (size_t i = 0; i < std::size(kLogLevels); ++i) {
        if (kLogLevels[i] == level) return static_cast<int>(i);
    }
    return -1;
}

// The lambda holds its own share of the connection, because a tool call may use the Reply long
// after handleLine has returned. An empty answer writes nothing.
Reply Server::State::direct()
{
    return [conn = conn](std::optional<Value> answer) {
        if (answer) conn->Write(*answer);
    };
}

// For errors that concern a whole line, such as one that does not parse; those about a single
// message go through its Reply, so that a batch can collect them.
void Server::State::fail(const Value& id, int code, std::string message)
{
    conn->Write(ErrorResponse(id, code, std::move(message)));
}

void Server::State::handleLine(std::string_view line)
{
    // Lets lines that end in CR LF parse like those that end in LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines carry nothing
    // A line nested too deep stops the parse at the bound: not even its id is
    // read.
    auto parsed = json::Parse(line, static_cast<int>(kMaxNestingDepth));
    if (!parsed) {
        fail(nullptr, kParseError, ParseErrorMessage(parsed.error().message()));
        return;
    }
    if (parsed->is_array()) {
        handleBatch(*parsed);
        return;
    }
    handleMessage(*parsed, direct());
}

namespace {

// The answers to one batch, written as one array once every member has had
// its answer (or been found to need none).
class Batch {
public:
    // The count is of Add calls still to come, not of answers, so each member must lead to exactly
    // one call, even when it has nothing to say.
    Batch(std::shared_ptr<Connection> conn, size_t members) : m_conn{std::move(conn)}, m_pending{members} {}

    void Add(std::optional<Value> answer)
    {
        Value out;
        {
            std::lock_guard lock{m_mu};
            if (answer) m_answers.push_back(std::move(*answer));
            // Two requests and one notification start the count at 4; the fourth Add, the reader's
            // own or a slow call's, writes an array of two. A batch of notifications alone reaches
            // zero with no answers and writes nothing, as JSON-RPC asks.
            if (--m_pending != 0 || m_answers.empty()) return;
            out = std::move(m_answers);
        }
        // Written after the lock is released. The Add that brings the count to zero is the last,
        // so the array is complete.
        m_conn->Write(out);
    }

private:
    std::shared_ptr<Connection> m_conn;
    std::mutex m_mu;
    size_t m_pending;
    Value m_answers = Value::array();
};

}  // namespace

// Revision 2025-03-26 requires a server to accept JSON-RPC batches; the
// revisions before and after it have none. So a batch is served while that
// revision is agreed, and refused as a single message otherwise.
void Server::State::handleBatch(Value& batch)
{
    std::string agreed;
    {
        std::lock_guard lock{mu};
        // Before initialize the copy stays empty, so a batch is refused then too.
        if (initialized) agreed = version;
    }
    if (agreed != "2025-03-26") {
        fail(nullptr, kInvalidRequest,
             "invalid request: a message must be a JSON object (batches are accepted only under protocol revision "
             "2025-03-26)");
        return;
    }
    // Without this check an empty batch would pass through the counting below and get no answer at
    // all.
    if (batch.empty()) {
        fail(nullptr, kInvalidRequest, "invalid request: an empty batch");
        return;
    }
    // One more than the members: the reader's own hold, so that members that
    // answer at once cannot write the array before the last one is read.
    auto answers = std::make_shared<Batch>(conn, batch.size() + 1);
    // Each copy of this Reply shares ownership of the Batch, which therefore lives until the last
    // running call has answered.
    Reply add = [answers](std::optional<Value> answer) { answers->Add(std::move(answer)); };
    for (auto& member : batch) handleMessage(member, add);
    add(std::nullopt);
}

// Each path must end in one call of reply, with an empty answer where none is owed, because a
// batch counts them. A message without a method may still be a response to a question of ours, so
// that is settled before the request checks. Parts of msg are moved out, so the caller must not
// use it afterwards.
void Server::State::handleMessage(Value& msg, const Reply& reply)
{
    auto refuse = [&](const Value& id, int code, std::string message) {
        reply(ErrorResponse(id, code, std::move(message)));
    };
    if (!msg.is_object()) {
        refuse(nullptr, kInvalidRequest, "invalid request: a message must be a JSON object");
        return;
    }
    auto id_it = msg.find("id");
    bool has_id = id_it != msg.end();
    // An unfit id becomes null, which lets the errors below still be sent; has_id remembers that
    // the member was there.
    Value id = has_id && ValidId(*id_it) ? *id_it : Value(nullptr);

    auto method_it = msg.find("method");
    if (method_it == msg.end()) {
        // An answer to a request of ours (a question for the user); one that
        // nobody waits for any more is dropped.
        if (has_id && (msg.contains("result") || msg.contains("error"))) {
            if (ValidId(*id_it)) {
                Value answer_id = *id_it;  // msg moves out below
                asks->Deliver(answer_id, std::move(msg));
            }
            return reply(std::nullopt);
        }
        refuse(id, kInvalidRequest, "invalid request: missing method");
        return;
    }
    auto version = msg.find("jsonrpc");
    if (version == msg.end() || *version != "2.0") {
        refuse(id, kInvalidRequest, "invalid request: jsonrpc must be \"2.0\"");
        return;
    }
    if (!method_it->is_string()) {
        refuse(id, kInvalidRequest, "invalid request: method must be a string");
        return;
    }
    // A message without an id is a notification, but one with an unfit id is a faulty request and
    // gets an error.
    if (has_id && id.is_null()) {
        refuse(nullptr, kInvalidRequest, "invalid request: id must be a string or an integer");
        return;
    }
    // Refers into msg, which stays in place while the handlers run; just the params member is
    // moved out below.
    const std::string& method = method_it->get_ref<const std::string&>();
    Value params = Value::object();
    // Params given as null count as absent, and the handlers then see an empty object.
    if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
        if (!p->is_object()) {
            // A notification gets no error even when it is faulty; the empty reply keeps a batch's
            // count right.
            if (has_id) {
                refuse(id, kInvalidParams, "invalid params: params must be an object");
            } else {
                reply(std::nullopt);
            }
            return;
        }
        params = std::move(*p);
    }
    if (!has_id) {
        handleNotification(method, params);
        reply(std::nullopt);
        return;
    }
    handleRequest(id, method, params, reply);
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
    // The key must be the same JSON text that callTool gives the runner, so cancelling "7" does
    // not touch the call with id 7. With the reason "closed" the text becomes "request cancelled:
    // closed".
    runner.Cancel(json::Dump(*rid), reason);
}

namespace {

constexpr const char* kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// The stateless revisions we serve, as discovery lists them and a refusal
// names them.
Value StatelessVersions()
{
    Value versions = Value::array();
    for (auto v : kStatelessProtocolVersions) versions.push_back(std::string(v));
    return versions;
}

// The revision a request names in its _meta, if it names one.
const Value* RevisionClaim(const Value& params)
{
    // The result points into params and may be of another type than string; handleStateless checks
    // that. A null pointer sends the request down the session path.
    auto meta = params.find("_meta");
    if (meta == params.end() || !meta->is_object()) return nullptr;
    auto v = meta->find(kProtocolVersionKey);
    return v == meta->end() ? nullptr : &*v;
}

}  // namespace

void Server::State::handleRequest(const Value& id, const std::string& method, const Value& params, const Reply& reply)
{
    // The order matters. initialize and ping are answered whatever _meta says, and ping needs no
    // session. The revision claim is looked at before the session check, so a stateless client
    // never has to initialize.
    if (method == "initialize") return initialize(id, params, reply);
    if (method == "ping") return reply(Response(id, Value::object()));
    if (const Value* claim = RevisionClaim(params)) return handleStateless(id, method, params, *claim, reply);
    // The probe of a client that speaks both kinds of revision: answered at
    // once, with or without a session, so it knows it may go stateless.
    if (method == "server/discover") return discover(id, reply);
    bool ready;
    {
        std::lock_guard lock{mu};
        ready = initialized;
    }
    if (!ready) {
        return reply(ErrorResponse(id, kInvalidRequest, "invalid request: server not initialized; send initialize first"));
    }
    if (method == "tools/call") return callTool(id, params, reply, /*stateless=*/false);
    if (method == "tools/list") return listTools(id, reply, /*stateless=*/false);
    if (method == "logging/setLevel") return setLevel(id, params, reply);
    reply(ErrorResponse(id, kMethodNotFound, "method not found: " + base::GoQuote(method)));
}

void Server::State::handleStateless(const Value& id, const std::string& method, const Value& params,
                                    const Value& claim, const Reply& reply)
{
    // The type test must come first, since get_ref throws on a value that is not a string.
    bool known = claim.is_string() && std::find(std::begin(kStatelessProtocolVersions), std::end(kStatelessProtocolVersions),
                                                claim.get_ref<const std::string&>()) != std::end(kStatelessProtocolVersions);
    if (!known) {
        // The refusal lists what the client may use instead. A claim that is not a string is
        // returned as its JSON text, so the number 5 is reported as "5".
        Value data = {{"supported", StatelessVersions()},
                      {"requested", claim.is_string() ? claim : Value(json::Dump(claim))}};
        return reply(ErrorResponse(id, kUnsupportedProtocolVersion, "unsupported protocol version", std::move(data)));
    }
    // RevisionClaim has already found _meta here, which this lookup in a const object relies on.
    const Value& meta = params["_meta"];
    if (auto caps = meta.find(kClientCapabilitiesKey); caps == meta.end() || !caps->is_object()) {
        return reply(ErrorResponse(id, kInvalidParams,
                                   std::string("invalid params: _meta must hold \"") + kClientCapabilitiesKey +
                                       "\" (an object) on every request"));
    }
    // logging/setLevel has no place here, because the level belongs to a session; it ends as
    // method not found.
    if (method == "server/discover") return discover(id, reply);
    if (method == "tools/call") return callTool(id, params, reply, /*stateless=*/true);
    if (method == "tools/list") return listTools(id, reply, /*stateless=*/true);
    reply(ErrorResponse(id, kMethodNotFound, "method not found: " + base::GoQuote(method)));
}

Value Server::State::serverInfo() const
{
    Value info = Value::object();
    info["name"] = options.info.name;
    if (!options.info.title.empty()) info["title"] = options.info.title;
    info["version"] = options.info.version;
    return info;
}

// Marks the result complete by default and sets its _meta to the server's identity. callTool
// changes the mark afterwards when a question was put.
Value Server::State::statelessResult(Value result) const
{
    result["resultType"] = "complete";
    result["_meta"] = Value{{kServerInfoKey, serverInfo()}};
    return result;
}

void Server::State::discover(const Value& id, const Reply& reply)
{
    Value result = Value::object();
    result["supportedVersions"] = StatelessVersions();
    // Without a session there is no stream to announce list changes or log
    // lines on, so neither is offered here.
    result["capabilities"] = Value{{"tools", Value::object()}};
    if (!options.instructions.empty()) result["instructions"] = options.instructions;
    // Zero: tools may be added while we run, and nothing could tell a
    // caching client. A fetch over stdio costs next to nothing.
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
    reply(Response(id, statelessResult(std::move(result))));
}

void Server::State::initialize(const Value& id, const Value& params, const Reply& reply)
{
    bool again;
    {
        std::lock_guard lock{mu};
        again = initialized;
    }
    if (again) return reply(ErrorResponse(id, kInvalidRequest, "invalid request: initialize may be sent only once"));
    // The last listed revision is the offer when the client names none or one that is not in the
    // list. A known one is taken as asked, even if older.
    std::string version(std::end(kProtocolVersions)[-1]);
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
        const auto& asked = v->get_ref<const std::string&>();
        if (std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), asked) != std::end(kProtocolVersions)) {
            version = asked;
        }
    }
    Value result = Value::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Value{{"logging", Value::object()}, {"tools", Value{{"listChanged", true}}}};
    result["serverInfo"] = serverInfo();
    if (!options.instructions.empty()) result["instructions"] = options.instructions;
    {
        // The session is recorded before the reply goes out, so a request sent on seeing that
        // reply finds the server ready. The version and capabilities kept here later decide on
        // batches and on whether a tool may ask the user.
        std::lock_guard lock{mu};
        initialized = true;
        this->version = version;
        if (auto caps = params.find("capabilities"); caps != params.end()) client_capabilities = *caps;
    }
    reply(Response(id, std::move(result)));
}

void Server::State::setLevel(const Value& id, const Value& params, const Reply& reply)
{
    auto level = params.find("level");
    if (level == params.end() || !level->is_string()) {
        return reply(ErrorResponse(id, kInvalidParams, "invalid params: missing level"));
    }
    // An unknown name leaves the current level as it was.
    int index = LevelIndex(level->get_ref<const std::string&>());
    if (index < 0) {
        return reply(ErrorResponse(id, kInvalidParams,
                                   "invalid params: unknown log level " + base::GoQuote(level->get_ref<const std::string&>())));
    }
    {
        std::lock_guard lock{mu};
        log_level = index;
    }
    reply(Response(id, Value::object()));
}

void Server::State::listTools(const Value& id, const Reply& reply, bool stateless)
{
    Value list = Value::array();
    {
        // Held while the list is built, because tools may be added meanwhile; the reply is sent
        // after it is released.
        std::lock_guard lock{mu};
        for (const auto& [name, tool] : tools) {
            Value t = Value::object();
            t["name"] = name;
            t["description"] = tool.description;
            // A tool without a schema is listed with the same default that runTool validates
            // against, so what is announced is also what is enforced.
            t["inputSchema"] = tool.input_schema.is_null() ? Value{{"type", "object"}} : tool.input_schema;
            if (!tool.annotations.is_null()) t["annotations"] = tool.annotations;
            list.push_back(std::move(t));
        }
    }
    // One page: the list is small and fixed, so there is no cursor.
    Value result = Value{{"tools", std::move(list)}};
    if (stateless) {
        // As for discovery: no promise the list stays as it is.
        result["ttlMs"] = 0;
        result["cacheScope"] = "private";
        result = statelessResult(std::move(result));
    }
    reply(Response(id, std::move(result)));
}

// What the call's thread does: validate, run the handler, shape the result.
CallToolResult Server::State::runTool(const base::Ctx& ctx, const std::string& name, Value arguments, Value token, const Value& schema,
                                      const Handler& handler, const std::shared_ptr<Connection>& out,
                                      std::shared_ptr<Asking> asking)
{
    // A violation comes back as a tool result marked as an error, not as a JSON-RPC error, so it
    // reaches the client in the same shape as a failure of the tool itself.
    if (auto violation = Validate(schema.is_null() ? Value{{"type", "object"}} : schema, arguments)) {
        return {{"validating \"arguments\": " + *violation}, true};
    }
    if (!handler) return {{"tool " + base::GoQuote(name) + " has no handler"}, true};
    // The arguments are not moved, since the handler receives them again below; the token and the
    // asking state are not needed here any more.
    CallRequest request{name, arguments, std::move(token), ctx, out, std::move(asking)};
    try {
        return handler(ctx, request, arguments);
    } catch (const std::exception& e) {
        // A tool failure never ends the server.
        return {{std::string("internal error: ") + e.what()}, true};
    } catch (...) {
        return {{"internal error"}, true};
    }
}

namespace {

// The first session revision with elicitation, and the first whose request
// names the form's mode. Revisions are dates, so they order as text.
constexpr std::string_view kElicitationSince = "2025-06-18";
constexpr std::string_view kElicitationModesSince = "2025-11-25";

}  // namespace

// Gathers what CallRequest::Ask needs in one shared object, filling either the stateless members
// or the session's. The call's body keeps the same object, and that is how a question put by the
// handler gets back to it.
std::shared_ptr<Asking> Server::State::asking(const std::string& name, const Value& arguments, const Value& params,
                                              bool stateless)
{
    auto a = std::make_shared<Asking>();
    if (stateless) {
        a->stateless = true;
        // Shared between calls, so the handle put by one call can be taken by the next.
        a->rounds = rounds;
        if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
            // Capabilities come from this request's own _meta, as there is no session to remember
            // them.
            if (auto caps = meta->find(kClientCapabilitiesKey); caps != meta->end()) a->can_ask = OffersForms(*caps);
        }
        // Part of the digest in Rounds: if the client calls again with other arguments, the old
        // handle does not match and the question is put anew.
        a->call = name + '\0' + json::Dump(arguments);
        if (auto r = params.find("inputResponses"); r != params.end() && r->is_object()) a->responses = *r;
        if (auto st = params.find("requestState"); st != params.end() && st->is_string()) a->state = *st;
        return a;
    }
    std::lock_guard lock{mu};
    // Under "2025-06-18" asking is possible but the mode member is left out; from "2025-11-25" on
    // both hold.
    a->can_ask = version >= kElicitationSince && OffersForms(client_capabilities);
    a->mode_member = version >= kElicitationModesSince;
    a->asks = asks;
    a->conn = conn;
    return a;
}

void Server::State::callTool(const Value& id, const Value& params, const Reply& reply, bool stateless)
{
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string()) {
        return reply(ErrorResponse(id, kInvalidParams, "invalid params: missing tool name"));
    }
    std::string name = name_it->get<std::string>();
    Value arguments = Value::object();
    // Arguments given as null count as none. Other types pass through and are left to the schema
    // check in runTool.
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
    Value token;
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        // A token that is not a valid id is ignored, and the call goes on without one.
        if (auto t = meta->find("progressToken"); t != meta->end() && ValidId(*t)) token = *t;
    }

    std::optional<Tool> tool;
    {
        std::lock_guard lock{mu};
        // The tool is copied, so the lock need not be held while the handler runs and a later
        // change to the map does not affect this call.
        if (auto it = tools.find(name); it != tools.end()) tool = it->second;
    }
    if (!tool) return reply(ErrorResponse(id, kInvalidParams, "unknown tool " + base::GoQuote(name)));
    std::string key = json::Dump(id);
    auto ask = asking(name, arguments, params, stateless);
    // Captures by value, because id and params may be gone when the body runs. The connection is
    // kept alive by its share, but this is a plain pointer, so the State must outlive the running
    // calls.
    auto body = [name, arguments = std::move(arguments), token = std::move(token), schema = tool->input_schema,
                 handler = tool->handler, out = conn, id, stateless, ask, this](const base::Ctx& ctx) {
        Value result = ToolResultValue(runTool(ctx, name, arguments, token, schema, handler, out, ask));
        if (!stateless) return Response(id, std::move(result));
        std::optional<Value> put;
        {
            std::lock_guard lock{ask->mu};
            // Read after the handler has returned, under the mutex that askStateless takes to
            // store it.
            put = std::move(ask->put);
        }
        // A question put: the client asks its user and calls again.
        if (put) {
            // The question replaces whatever the handler returned, including an error it made of
            // the failed Ask.
            result = statelessResult(std::move(*put));
            result["resultType"] = "input_required";
            return Response(id, std::move(result));
        }
        return Response(id, statelessResult(std::move(result)));
    };
    // An empty result means the runner has taken the call and the reply with it. On a refusal the
    // body does not answer, so the reply is made below.
    auto refused = runner.Start(key, std::move(body), reply);
    if (!refused) return;
    switch (refused->why) {
    case Runner::Refusal::IdInUse:
        return reply(ErrorResponse(id, kInvalidRequest, "invalid request: id " + key + " is already in use by a running call"));
    case Runner::Refusal::Full:
        // The limit is given as a number in the data as well, so a client need not read it out of
        // the text.
        return reply(ErrorResponse(id, kServerBusy,
                                   "server busy: " + std::to_string(runner.MaxCalls()) +
                                       " tool calls are running, the most it runs at once; call again when one has "
                                       "finished",
                                   Value{{"maxCallsInFlight", runner.MaxCalls()}}));
    case Runner::Refusal::NoThread:
        return reply(ErrorResponse(id, kInternalError, "internal error: cannot start the call: " + refused->detail));
    }
}

}  // namespace larkpost::mcp
