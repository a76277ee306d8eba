/*
 * Drives a Server from the outside, as a client on the other end of the line would, and checks the
 * messages it writes, often as exact text. All tests but the last use a TestClient: they register
 * tools, start the serving thread, send lines and wait for answers by id, while whatever arrives
 * earlier collects in Seen(). A ping sent after some input therefore acts as a fence: once it is
 * answered, Seen() shows what that input led to. Handlers run on other threads than the test, so
 * shared state sits in atomics, promises or behind a mutex. Finish() must come before Drain(),
 * which reads what is left.
 */
#include "internal/mcp/server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/mcp/line_reader.h"
#include "tests/internal/mcp/mcp_client.h"

using namespace larkpost;
using namespace larkpost::mcp;
using namespace larkpost::mcp::testing;
using namespace std::chrono_literals;

namespace {

// Builds a closed object schema: properties not listed are refused. The members go in as type,
// properties, required, additionalProperties, and tests that compare a tool listing as text depend
// on that order.
Value ObjectSchema(Value properties, Value required = Value::array())
{
    Value s = {{"type", "object"}, {"properties", std::move(properties)}};
    // An empty list is left out and not written as []; the expected text of the echo tool's
    // listing has no "required" member.
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
}

// A tool that answers its arguments.
Tool EchoTool(std::string name = "echo")
{
    // Accepts an optional string "text" and nothing else, so it also serves to provoke validation
    // errors. The answer is the arguments' JSON, for example {"text":"hi"}, and {} for a call
    // without arguments.
    return Tool{std::move(name), "Answers its arguments.", nullptr,
                ObjectSchema({{"text", {{"type", "string"}}}}),
                [](const base::Ctx&, const CallRequest&, const Value& args) {
                    return CallToolResult{{json::Dump(args)}};
                }};
}

// A tool that blocks until its context ends or the test releases it.
struct Blocker {
    // Set when the handler is entered. A promise can be set only once, so one Blocker serves a
    // single call; a second run of the handler would throw here.
    std::promise<void> started;
    std::promise<void> release;
    // Built from release's future, so it must be declared after release: members are initialised
    // in the order of their declaration.
    std::shared_future<void> released{release.get_future().share()};
    std::promise<std::string> ended;  // the context's state as the handler returned

    // The handler captures this, so the Blocker must outlive the server's calls. The tests declare
    // it before the TestClient, whose destructor joins the serving thread before the Blocker goes
    // away.
    Tool MakeTool(std::string name = "block")
    {
        return Tool{std::move(name), "Blocks.", nullptr, Value{{"type", "object"}},
                    [this](const base::Ctx& ctx, const CallRequest&, const Value&) {
                        started.set_value();
                        // Looks at the context and then waits up to 5 ms for the release, in turn,
                        // so either one ends the loop within a few milliseconds.
                        while (!ctx->Done() && released.wait_for(5ms) != std::future_status::ready) {
                        }
                        // The context is asked again after the loop: if it ended and the release
                        // came too, the state reads "done".
                        std::string state = ctx->Done() ? "done: " + ctx->Err().message() : "released";
                        // Reported through the promise as well as in the result, because a
                        // cancelled call's result is never written and the test could not see it
                        // otherwise.
                        ended.set_value(state);
                        return CallToolResult{{state}};
                    }};
    }
};

// Returns the first content block's text. A protocol error has no result, so the whole answer is
// returned as text instead and a failed comparison shows what the server really said.
std::string Text(const Value& answer)
{
    if (!answer.contains("result")) return "<no result: " + json::Dump(answer) + ">";
    return answer["result"]["content"][0]["text"].get<std::string>();
}

// A missing isError counts as false, since a successful result leaves the member out.
bool IsError(const Value& answer) { return answer["result"].value("isError", false); }

}  // namespace

// ---- Lifecycle ------------------------------------------------------------------

TEST(McpServer, InitializeNegotiatesTheRevision)
{
    // One initialize request: the revision asked for and the one the server must settle on.
    struct Case {
        Value asked;  // null: member absent
        std::string answered;
    };
    // A revision the server speaks is echoed. An older or newer one, a value that is not a string
    // and a missing member are all answered with 2025-11-25, leaving it to the client to accept
    // that or leave.
    const Case cases[] = {
        {"2024-11-05", "2024-11-05"},
        {"2025-03-26", "2025-03-26"},
        {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"},
        {"2024-10-07", "2025-11-25"},  // an old revision we do not speak
        {"2099-01-01", "2025-11-25"},
        {42, "2025-11-25"},
        {nullptr, "2025-11-25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::Dump(c.asked));
        // Each case needs a fresh server, since initialize is accepted only once in a session.
        TestClient client;
        client.Start();
        Value params = {{"capabilities", Value::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
        if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
        client.Request("init", "initialize", params);
        Value answer = client.Await("init");
        // The answer is compared as text, so the order of the members counts as well as their
        // values.
        Value want = {{"jsonrpc", "2.0"},
                      {"id", "init"},
                      {"result",
                       {{"protocolVersion", c.answered},
                        {"capabilities", {{"logging", Value::object()}, {"tools", {{"listChanged", true}}}}},
                        {"serverInfo", {{"name", "demo"}, {"title", "Demo server"}, {"version", "1.2.3"}}},
                        {"instructions", "Use the tools."}}}};
        EXPECT_EQ(json::Dump(answer), json::Dump(want));
        EXPECT_TRUE(client.Finish());
    }
}

TEST(McpServer, RequestsBeforeInitializeAreAnsweredAtOnce)
{
    TestClient client;
    client.server().AddTool(EchoTool());
    client.Start();
    // Each of these must be answered before anything else happens; a server
    // that parks them until initialize would leave the client hanging.
    for (const char* method : {"tools/list", "tools/call", "logging/setLevel", "no/such"}) {
        SCOPED_TRACE(method);
        // The method name doubles as the request id. One set of params fits all four methods:
        // "name" is for the tool call, "level" for the logging request.
        client.Request(method, method, {{"name", "echo"}, {"level", "info"}});
        Value answer = client.Await(method);
        // Even "no/such" gets -32600 and not "method not found": the check for a session comes
        // before the lookup of the method.
        EXPECT_EQ(ErrorCode(answer), -32600);
        EXPECT_EQ(answer["error"]["message"], "invalid request: server not initialized; send initialize first");
    }
    // Ping is the exception and is answered without a session.
    client.Request(1, "ping");
    EXPECT_EQ(json::Dump(client.Await(1)), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_TRUE(client.Seen().empty());

    client.Initialize();
    client.Request(2, "tools/list");
    // The same method that was refused above works once the session is open, so the early refusals
    // did no lasting harm.
    EXPECT_TRUE(client.Await(2).contains("result"));
    // A second initialize would renegotiate a live session.
    client.Request(3, "initialize", {{"protocolVersion", "2025-06-18"}});
    EXPECT_EQ(ErrorCode(client.Await(3)), -32600);
    EXPECT_TRUE(client.Finish());
}

namespace {

// The _meta a stateless client puts on every request.
Value StatelessMeta(Value version = "2026-07-28")
{
    // The version is a Value and not a string so that a test can put a wrong type there, such as
    // the number 7.
    return {{"io.modelcontextprotocol/protocolVersion", std::move(version)},
            {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}},
            {"io.modelcontextprotocol/clientCapabilities", Value::object()}};
}

// The end of every stateless result, as text. It has neither an opening comma nor a closing brace,
// so an expected answer is its own members, a comma, this piece and "}".
const char* const kStatelessExtras =
    R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"demo","title":"Demo server","version":"1.2.3"}})";

}  // namespace

// Sends requests that carry their revision in _meta to a server that was never initialized, then
// opens a session on the same server to show that the two ways of working do not disturb each
// other.
TEST(McpServer, StatelessRequestsNeedNoInitialize)
{
    const std::string discovered =
        R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"instructions":"Use the tools.","ttlMs":0,"cacheScope":"private",)" +
        std::string(kStatelessExtras) + "}";
    // The same _meta with one required member taken out, to show that the capabilities must be
    // stated on each request.
    Value no_caps = StatelessMeta();
    no_caps.erase("io.modelcontextprotocol/clientCapabilities");
    struct Case {
        std::string method;
        Value params;
        std::string answer;  // the result or error member, as text
    };
    // Exact texts for results and errors alike. Bad arguments still give a result with "isError",
    // while an unknown tool or revision gives an error. The revision is named back as text: the
    // number 7 is reported as "7".
    const Case cases[] = {
        // The probe is answered with or without a revision named.
        {"server/discover", Value::object(), discovered},
        {"server/discover", {{"_meta", StatelessMeta()}}, discovered},
        {"tools/list", {{"_meta", StatelessMeta()}}, R"({"tools":[{"name":"echo","description":"Answers its arguments.","inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"additionalProperties":false}}],"ttlMs":0,"cacheScope":"private",)" + std::string(kStatelessExtras) + "}"},
        {"tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}, {"_meta", StatelessMeta()}}, R"({"content":[{"type":"text","text":"{\"text\":\"hi\"}"}],)" + std::string(kStatelessExtras) + "}"},
        {"tools/call", {{"name", "echo"}, {"arguments", {{"text", 1}}}, {"_meta", StatelessMeta()}}, R"({"content":[{"type":"text","text":"validating \"arguments\": /text: got integer, want string"}],"isError":true,)" + std::string(kStatelessExtras) + "}"},
        {"tools/call", {{"name", "nope"}, {"_meta", StatelessMeta()}}, R"({"code":-32602,"message":"unknown tool \"nope\""})"},
        // Revisions we do not serve statelessly, named or malformed.
        {"tools/list", {{"_meta", StatelessMeta("2099-01-01")}}, R"({"code":-32022,"message":"unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2099-01-01"}})"},
        {"server/discover", {{"_meta", StatelessMeta("2025-11-25")}}, R"({"code":-32022,"message":"unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-11-25"}})"},
        {"tools/list", {{"_meta", StatelessMeta(7)}}, R"({"code":-32022,"message":"unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"7"}})"},
        {"tools/list", {{"_meta", no_caps}}, R"({"code":-32602,"message":"invalid params: _meta must hold \"io.modelcontextprotocol/clientCapabilities\" (an object) on every request"})"},
        // The revision has no such methods.
        {"logging/setLevel", {{"level", "debug"}, {"_meta", StatelessMeta()}}, R"({"code":-32601,"message":"method not found: \"logging/setLevel\""})"},
    };
    // One server takes all the cases in turn, so a request that left state behind would show in
    // the ones after it.
    TestClient client;
    client.server().AddTool(EchoTool());
    client.Start();
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + json::Dump(c.params));
        client.Request(++id, c.method, c.params);
        Value answer = client.Await(id);
        // An answer holds either a result or an error, and only that part is compared; the id is
        // already checked by Await.
        EXPECT_EQ(json::Dump(answer.contains("result") ? answer["result"] : answer["error"]), c.answer);
    }
    // None of it opened a session.
    client.Request(++id, "tools/list");
    // Without _meta this is a session request again, and it is refused because no session exists.
    EXPECT_EQ(ErrorCode(client.Await(id)), -32600);
    EXPECT_TRUE(client.Seen().empty()) << json::Dump(client.Seen());
    // And a session, once open, leaves stateless requests as they were.
    client.Initialize("2025-06-18");
    client.Request(++id, "tools/list", {{"_meta", StatelessMeta()}});
    EXPECT_EQ(client.Await(id)["result"]["resultType"], "complete");
    client.Request(++id, "tools/list");
    // The resultType member belongs to stateless answers; the same method under the session must
    // answer without it.
    EXPECT_FALSE(client.Await(id)["result"].contains("resultType"));
    EXPECT_TRUE(client.Finish());
}

// Progress and cancellation work by the request's token and id alone, so both must do without a
// session. One tool reports and returns at once, the other blocks until it is cancelled.
TEST(McpServer, StatelessCallsReportProgressAndCanBeCancelled)
{
    Blocker blocker;
    TestClient client;
    client.server().AddTool(blocker.MakeTool());
    client.server().AddTool(Tool{"work", "Reports progress.", nullptr, nullptr,
                                 [](const base::Ctx&, const CallRequest& req, const Value&) {
                                     req.Progress(1, 2, "half");
                                     return CallToolResult{{"done"}};
                                 }});
    client.Start();
    Value meta = StatelessMeta();
    // The token goes into the same _meta object that carries the revision.
    meta["progressToken"] = "tok";
    client.Request(1, "tools/call", {{"name", "work"}, {"_meta", meta}});
    Value answer = client.Await(1);
    EXPECT_EQ(answer["result"]["resultType"], "complete");
    // Await(1) put this aside, so the progress was written before the result it belongs to.
    ASSERT_EQ(client.Seen().size(), 1u);
    EXPECT_EQ(json::Dump(client.Seen()[0]),
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":1,"total":2,"message":"half"}})");
    client.ClearSeen();

    client.Request("b", "tools/call", {{"name", "block"}, {"_meta", StatelessMeta()}});
    // Waits until the handler is running, so that the cancellation meets a live call and not one
    // that has yet to start.
    ASSERT_EQ(blocker.started.get_future().wait_for(20s), std::future_status::ready);
    client.Send({{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"requestId", "b"}, {"reason", "gone"}, {"_meta", StatelessMeta()}}}});
    auto ended = blocker.ended.get_future();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    // The client's reason reaches the handler through its context, appended to "request cancelled:
    // ".
    EXPECT_EQ(ended.get(), "done: request cancelled: gone");
    EXPECT_TRUE(client.Finish());
    // Finish has ended the server by now, so whatever it wrote for "b" would be among these
    // messages. A message without an id yields null and passes.
    for (const auto& m : client.Drain()) EXPECT_NE(m.value("id", Value()), "b") << json::Dump(m);
}

// The input may close before a single line was sent. That is an ordinary end: success, and nothing
// written.
TEST(McpServer, EndOfInputRightAfterStartReturnsSuccess)
{
    TestClient client;
    client.Start();
    EXPECT_TRUE(client.Finish());
    EXPECT_TRUE(client.Drain().empty());
}

// ---- Framing and JSON-RPC ------------------------------------------------------

TEST(McpServer, MalformedInputIsAnsweredAndReadingGoesOn)
{
    // One line of input with the error code and the id its answer must carry.
    struct Case {
        std::string line;
        int code;  // 0: no answer at all
        Value id;
    };
    // An id is echoed if it could be read and is a string or an integer. An object, 1.5 or null as
    // an id gives a null id, and so does a line that does not parse, even when its id is plain to
    // see. Arrays are refused here because the session runs under a revision without batches.
    const Case cases[] = {
        {"{not json", -32700, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
        {"[]", -32600, nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
        {"42", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":5})", -32600, 5},
        {R"({"jsonrpc":"2.0","id":"m","method":7})", -32600, "m"},
        {R"({"jsonrpc":"1.0","id":6,"method":"ping"})", -32600, 6},
        {R"({"id":6,"method":"ping"})", -32600, 6},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":[1]})", -32602, 8},
        {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})", -32601, 9},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})", -32602, 10},
        // Notifications, known or not, and answers to requests we never
        // sent get no answer.
        {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", 0, nullptr},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}})", 0, nullptr},
        {R"({"jsonrpc":"2.0","method":"tools/list"})", 0, nullptr},
        {R"({"jsonrpc":"2.0","id":77,"result":{}})", 0, nullptr},
        {R"({"jsonrpc":"2.0","id":78,"error":{"code":1,"message":"x"}})", 0, nullptr},
        {"", 0, nullptr},
        {"   \r", 0, nullptr},
        // Nesting past the bound is a parse error, whatever id the line
        // carries: brackets enough to overflow any recursive walk, in a bare
        // array, inside a request's params, and one level past the bound.
        {std::string(100000, '['), -32700, nullptr},
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"a":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}}",
         -32700, nullptr},
        {std::string(kMaxNestingDepth + 1, '[') + std::string(kMaxNestingDepth + 1, ']'), -32700, nullptr},
        // Brackets inside strings are text, not nesting.
        {R"({"jsonrpc":"2.0","method":"notifications/x","params":{"s":")" + std::string(100000, '[') + R"("}})", 0,
         nullptr},
    };
    TestClient client;
    client.Start();
    client.Initialize();
    // The fence ids start above the ids used in the cases, so an answer to a case cannot pass for
    // an answer to a ping.
    int ping = 1000;
    for (const auto& c : cases) {
        // Some lines run to 100000 characters and more; the trace shows only their beginning.
        SCOPED_TRACE(c.line.substr(0, 120));
        client.SendLine(c.line);
        // The ping after it shows the server still reads, and that nothing
        // else was answered in between.
        client.Request(++ping, "ping");
        Value answer = client.Await(ping);
        EXPECT_EQ(answer["result"], Value::object());
        if (c.code == 0) {
            EXPECT_TRUE(client.Seen().empty()) << json::Dump(client.Seen().front());
        } else {
            ASSERT_EQ(client.Seen().size(), 1u);
            const Value& err = client.Seen().front();
            EXPECT_EQ(ErrorCode(err), c.code) << json::Dump(err);
            // The member must be there even when its value is null, so its presence is checked
            // apart from its value.
            ASSERT_TRUE(err.contains("id"));
            EXPECT_EQ(err["id"], c.id);
            EXPECT_TRUE(err["error"]["message"].is_string());
        }
        // Await only adds to Seen(), so it is emptied here; otherwise the next case would count
        // this one's error as its own.
        client.ClearSeen();
    }
    EXPECT_TRUE(client.Finish());
}

TEST(McpServer, NestingUpToTheBoundIsServed)
{
    // The envelope is the first level; arguments take the rest.
    Value args = Value::object();
    // Starts from one level and stops three short of the bound. With a bound of 10 the loop wraps
    // six times and gives 7 levels; the "n" object around it makes 8, params 9 and the envelope
    // 10.
    for (size_t depth = 2; depth < kMaxNestingDepth - 2; ++depth) args = Value{{"n", std::move(args)}};
    TestClient client;
    client.server().AddTool(Tool{"free", "No schema.", nullptr, nullptr,
                                 [](const base::Ctx&, const CallRequest&, const Value& a) {
                                     return CallToolResult{{std::to_string(json::Dump(a).size())}};
                                 }});
    client.Start();
    client.Initialize();
    client.CallTool(1, "free", Value{{"n", args}});
    // Rebuilds the request that CallTool sent, so that its depth can be measured with the parser
    // itself.
    std::string line = json::Dump(Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "free"}, {"arguments", {{"n", args}}}}}});
    // Guards the arithmetic above: the line must parse at the bound and fail at one less. If the
    // envelope or the loop changes, this fails first and not the server check.
    ASSERT_TRUE(json::Parse(line, static_cast<int>(kMaxNestingDepth)));
    ASSERT_FALSE(json::Parse(line, static_cast<int>(kMaxNestingDepth) - 1)) << "the case must sit at the bound";
    Value answer = client.Await(1);
    // The handler answers the size of what it was given; an equal size shows that no level was
    // lost on the way.
    EXPECT_EQ(Text(answer), std::to_string(json::Dump(Value{{"n", args}}).size()));
    EXPECT_TRUE(client.Finish());
}

namespace {

// An answer with a batch's members in the order of their ids' JSON text, so
// that answers written by concurrent calls compare as text.
std::string Sorted(Value answer)
{
    // The ids are compared as JSON text, so "b" with its quote sorts before 1, and null sorts
    // after 3. An answer that is no array, such as the error for an empty batch, is left as it is.
    if (answer.is_array()) {
        std::sort(answer.begin(), answer.end(),
                  [](const Value& a, const Value& b) { return json::Dump(a["id"]) < json::Dump(b["id"]); });
    }
    return json::Dump(answer);
}

}  // namespace

// Under 2025-03-26 an array of messages is a batch and gets one array back. The cases cover
// requests, notifications, bad members and tool calls, and each is followed by a ping to show that
// nothing more was sent.
TEST(McpServer, BatchesAreAnsweredWithAnArrayUnderTheRevisionThatHasThem)
{
    struct Case {
        std::string line;
        std::string answer;  // empty: none at all
    };
    // Stops right after "id": so that each use adds its own id and the closing brace.
    const std::string ping = R"({"jsonrpc":"2.0","method":"ping","id":)";
    // A batch with nothing in it gets a single error object, not an array. A bad member costs only
    // itself: [1, ping 3] answers the ping and adds an error with a null id. An initialize inside
    // a batch is refused because the session is already open.
    const Case cases[] = {
        {"[" + ping + "1}," + ping + "\"b\"}]",
         R"([{"jsonrpc":"2.0","id":"b","result":{}},{"jsonrpc":"2.0","id":1,"result":{}}])"},
        // Notifications only: nothing to answer, not even an empty array.
        {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","method":"notifications/x"}])", ""},
        {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: an empty batch"}})"},
        // Bad members are answered in place; the good ones still run.
        {"[1," + ping + "3}]",
         R"([{"jsonrpc":"2.0","id":3,"result":{}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: a message must be a JSON object"}}])"},
        {R"([{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"t"}}},)"
         R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}},)"
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}}])",
         R"([{"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"text\":\"t\"}"}]}},{"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown tool \"nope\""}}])"},
        {R"([{"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])",
         R"([{"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"invalid request: initialize may be sent only once"}}])"},
    };
    TestClient client;
    client.server().AddTool(EchoTool());
    client.Start();
    // The revision matters: in a session under 2025-11-25 the same arrays are answered with an
    // error.
    EXPECT_EQ(client.Initialize("2025-03-26")["result"]["protocolVersion"], "2025-03-26");
    int fence = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        client.SendLine(c.line);
        if (!c.answer.empty()) {
            // Next, because an array has no id of its own that Await could match.
            auto answer = client.Next();
            ASSERT_TRUE(answer);
            EXPECT_EQ(Sorted(*answer), c.answer);
        }
        // Nothing else came of it.
        client.Request(++fence, "ping");
        client.Await(fence);
        // The ping is answered after the batch, so a second answer, or one to a batch of
        // notifications, would have been collected here.
        EXPECT_TRUE(client.Seen().empty()) << json::Dump(client.Seen());
        client.ClearSeen();
    }
    EXPECT_TRUE(client.Finish());
}

// A batch is answered as a whole once its last call has ended. Cancelling the blocked member
// completes the batch, and that member is missing from the array.
TEST(McpServer, ABatchWaitsForItsCallsAndLeavesOutTheCancelledOnes)
{
    Blocker blocker;
    TestClient client;
    client.server().AddTool(blocker.MakeTool());
    client.server().AddTool(EchoTool());
    client.Start();
    client.Initialize("2025-03-26");
    client.SendLine(R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}},)"
                    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}},)"
                    R"({"jsonrpc":"2.0","id":3,"method":"ping"}])");
    // From here on member 1 is known to be running, which means the batch cannot be complete yet.
    ASSERT_EQ(blocker.started.get_future().wait_for(20s), std::future_status::ready);
    // The batch is not answered while a member runs; single messages are.
    client.Request(4, "ping");
    client.Await(4);
    // Members 2 and 3 may well be done, but their answers must stay back until the whole batch can
    // be written.
    EXPECT_TRUE(client.Seen().empty()) << json::Dump(client.Seen());
    client.Notify("notifications/cancelled", {{"requestId", 1}});
    auto answer = client.Next();
    ASSERT_TRUE(answer);
    // Only ids 2 and 3 are left; id 1 was cancelled and gets neither a result nor an error. The
    // echo call had no arguments and so answers {}.
    EXPECT_EQ(Sorted(*answer),
              R"([{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{}"}]}},{"jsonrpc":"2.0","id":3,"result":{}}])");
    EXPECT_TRUE(client.Finish());
}

// Two broken lines, one short and one of 100 kB. Both answers must name the place of the error,
// and the second must not send the long line back. No session is needed for this.
TEST(McpServer, ParseErrorsSayWhereAndStayShort)
{
    TestClient client;
    client.Start();
    // The comma before the closing brace is what makes this invalid.
    client.SendLine("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",}");
    // An unterminated string: the parser quotes what it read of it.
    client.SendLine("{\"a\":\"" + std::string(100000, 'z'));
    for (int i = 0; i < 2; ++i) {
        auto err = client.Next();
        ASSERT_TRUE(err);
        EXPECT_EQ(ErrorCode(*err), -32700);
        EXPECT_EQ((*err)["id"], nullptr);
        std::string message = (*err)["error"]["message"];
        // rfind with position 0 only looks at the start, so this checks the prefix and leaves the
        // column number open.
        EXPECT_EQ(message.rfind("parse error at line 1, column ", 0), 0u) << message;
        // The message has room for the place and a short quotation, however long the offending
        // line was.
        EXPECT_LE(message.size(), 210u);
    }
    EXPECT_TRUE(client.Finish());
}

TEST(McpServer, UnknownMethodIsMethodNotFound)
{
    TestClient client;
    client.Start();
    // The session comes first: before initialize an unknown method is answered with -32600 and not
    // with -32601.
    client.Initialize();
    client.Request(1, "prompts/list");
    Value answer = client.Await(1);
    EXPECT_EQ(ErrorCode(answer), -32601);
    EXPECT_EQ(answer["error"]["message"], "method not found: \"prompts/list\"");
    EXPECT_TRUE(client.Finish());
}

// The id belongs to the client and must come back as the same JSON text. Pings are used because
// they need no session.
TEST(McpServer, IdsAreEchoedExactly)
{
    TestClient client;
    client.Start();
    // The two large numbers are the greatest signed and unsigned 64-bit integers, which a detour
    // through double would change. The string "1" must not turn into the number 1, and an empty
    // string is an id like any other.
    for (const char* raw : {"0", "-5", "9223372036854775807", "18446744073709551615", "\"1\"", "\"\"", "\"a \\\"b\\\"\""}) {
        SCOPED_TRACE(raw);
        // The id is spliced in as raw text, so the bytes sent are exactly those the answer is
        // compared with.
        client.SendLine(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + raw + "}");
        auto answer = client.Next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(json::Dump((*answer)["id"]), raw);
    }
    EXPECT_TRUE(client.Finish());
}

// A carriage return before the line feed is not part of the message, and a last line that ends
// with the input and not with a line feed still counts as a line.
TEST(McpServer, CrlfAndMissingFinalLineFeedAreTolerated)
{
    TestClient client;
    client.Start();
    client.SendRaw("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
    EXPECT_EQ(client.Await(1)["result"], Value::object());
    client.SendRaw("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
    // Closing the input is what completes the second ping. Its answer is written before the server
    // ends and is read from the drained output.
    EXPECT_TRUE(client.Finish());
    auto rest = client.Drain();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["id"], 2);
}

// The cap is exact: a line of 100 bytes is served, one of 101 is refused and the next line is read
// as usual.
TEST(McpServer, LineOverTheCapIsRejectedAndTheNextLineServed)
{
    ServerOptions options = TestOptions();
    options.max_line_bytes = 100;
    TestClient client{options};
    client.Start();
    std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // Trailing spaces are harmless to the JSON and bring the line to exactly 100 bytes. SendLine
    // adds the line feed on top, so the line feed does not count towards the cap.
    std::string at_cap = ping + std::string(100 - ping.size(), ' ');
    client.SendLine(at_cap);
    EXPECT_EQ(client.Await(1)["result"], Value::object());

    // One byte too many, split over several writes as a pipe would.
    std::string over = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    over += std::string(101 - over.size(), ' ');
    client.SendRaw(over.substr(0, 30));
    client.SendRaw(over.substr(30) + "\n");
    client.Request(3, "ping");
    Value answer = client.Await(3);
    ASSERT_EQ(client.Seen().size(), 1u);
    const Value& err = client.Seen()[0];
    EXPECT_EQ(ErrorCode(err), -32600);
    // The line carries id 2, but a line over the cap is not parsed, so the error cannot name it.
    EXPECT_EQ(err["id"], nullptr);
    EXPECT_EQ(err["error"]["message"], "invalid request: message line longer than the limit of 100 bytes");
    EXPECT_EQ(answer["result"], Value::object());

    // Cut off by the end of the input, it is still answered.
    client.SendRaw(std::string(500, 'x'));
    EXPECT_TRUE(client.Finish());
    auto rest = client.Drain();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(ErrorCode(rest[0]), -32600);
}

// ---- Tools -----------------------------------------------------------------------

TEST(McpServer, ToolsAreListedByNameInByteOrder)
{
    // The tools are added before the server starts, in an order that differs from the expected
    // one, so the order of the listing must come from the server.
    TestClient client;
    for (const char* name : {"b", "a", "\xC3\xA9t\xC3\xA9", "B", "_x", "aa"}) client.server().AddTool(EchoTool(name));
    Tool annotated = EchoTool("ro");
    annotated.annotations = {{"readOnlyHint", true}};
    client.server().AddTool(annotated);
    Tool bare = EchoTool("bare");
    // A tool without a schema is still listed with one, as {"type":"object"}; this is checked by
    // its position at the end of the test.
    bare.input_schema = nullptr;
    client.server().AddTool(bare);
    client.server().AddTool(EchoTool("b"));  // replaces the first "b"
    client.Start();
    client.Initialize();
    // The listing comes in one piece, so a cursor changes nothing and no "nextCursor" is given.
    client.Request(1, "tools/list", {{"cursor", "ignored"}});
    Value result = client.Await(1)["result"];
    EXPECT_FALSE(result.contains("nextCursor"));

    std::vector<std::string> names;
    for (const auto& t : result["tools"]) names.push_back(t["name"]);
    // Bytes, not signed chars: the accented name sorts last.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "aa", "b", "bare", "ro", "\xC3\xA9t\xC3\xA9"}));

    for (const auto& t : result["tools"]) {
        std::vector<std::string> keys;
        // Collects the keys in the order in which they were written. "annotations" appears last,
        // and only for the tool that has any.
        for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
        if (t["name"] == "ro") {
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
            EXPECT_EQ(t["annotations"], (Value{{"readOnlyHint", true}}));
        } else {
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
        }
    }
    EXPECT_EQ(json::Dump(result["tools"][0]),
              R"({"name":"B","description":"Answers its arguments.","inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"additionalProperties":false}})");
    // Position 5 is "bare", after B, _x, a, aa and b.
    EXPECT_EQ(result["tools"][5]["inputSchema"], (Value{{"type", "object"}}));
    EXPECT_TRUE(client.Finish());
}

// A tool may be added from another thread while the server is serving. The client is told without
// having asked, and the tool can be called right away.
TEST(McpServer, AddingAToolWhileConnectedAnnouncesTheChange)
{
    TestClient client;
    client.Start();
    client.Initialize();
    client.server().AddTool(EchoTool("late"));
    auto note = client.Next();
    ASSERT_TRUE(note);
    EXPECT_EQ(json::Dump(*note), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    client.CallTool(1, "late", Value{{"text", "hi"}});
    EXPECT_EQ(Text(client.Await(1)), R"({"text":"hi"})");
    EXPECT_TRUE(client.Finish());
}

// The name is the client's own input, so it is quoted and escaped before it goes into the message.
// The failure is a protocol error and not a tool result, because no tool ran.
TEST(McpServer, UnknownToolIsAProtocolErrorWithTheNameQuoted)
{
    // Quotes, backslashes and control characters are escaped, while valid UTF-8 stays readable.
    // The name with a NUL is built with its length, 5, since a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"nope", R"(unknown tool "nope")"},
        {"", R"(unknown tool "")"},
        {"a\"b", R"(unknown tool "a\"b")"},
        {"back\\slash", R"(unknown tool "back\\slash")"},
        {"line\nfeed\ttab", R"(unknown tool "line\nfeed\ttab")"},
        {std::string("nul\0x", 5), R"(unknown tool "nul\x00x")"},
        {"caf\xC3\xA9", "unknown tool \"caf\xC3\xA9\""},
    };
    TestClient client;
    client.server().AddTool(EchoTool());
    client.Start();
    client.Initialize();
    int id = 0;
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(message);
        client.CallTool(++id, name);
        Value answer = client.Await(id);
        EXPECT_EQ(ErrorCode(answer), -32602);
        EXPECT_EQ(answer["error"]["message"], message);
    }
    EXPECT_TRUE(client.Finish());
}

// Each case sends one set of arguments. Invalid ones come back as an error result that says where
// and why; valid ones reach the handler, which prints what it got.
TEST(McpServer, ArgumentsAreValidatedBeforeTheHandlerRuns)
{
    // Has one property for each kind of check: plain types, unions with null, an array with typed
    // items and a nested object with a required member of its own. The slash in "a/b" is there for
    // the error path, where it is written as ~1.
    Value schema = ObjectSchema({{"id", {{"type", "string"}}},
                                 {"limit", {{"type", "integer"}}},
                                 {"ratio", {{"type", "number"}}},
                                 {"flag", {{"type", "boolean"}}},
                                 {"to", {{"type", {"null", "array"}}, {"items", {{"type", "string"}}}}},
                                 {"opt", {{"type", {"null", "string"}}}},
                                 {"a/b", {{"type", "string"}}},
                                 {"nested", ObjectSchema({{"n", {{"type", "integer"}}}}, {"n"})}},
                                Value{"id"});
    struct Case {
        const char* arguments;  // nullptr: member absent
        std::string text;       // what the tool answers
        bool is_error;
    };
    // Paths in the messages run from the arguments object: /to/1 is the second item of "to".
    // Absent and null arguments count as an empty object, so they fail only for the missing "id".
    // Names are case-sensitive: "ID" does not stand in for "id". 9223372036854775808 is one more
    // than a signed 64-bit integer can hold.
    const Case cases[] = {
        {nullptr, R"(validating "arguments": missing properties: ["id"])", true},
        {"null", R"(validating "arguments": missing properties: ["id"])", true},
        {"{}", R"(validating "arguments": missing properties: ["id"])", true},
        {R"({"id":"x","extra":1,"more":2})", R"(validating "arguments": unexpected additional properties ["extra","more"])", true},
        {R"({"ID":"x"})", R"(validating "arguments": missing properties: ["id"])", true},
        {R"({"id":7})", R"(validating "arguments": /id: got integer, want string)", true},
        {R"({"id":"x","limit":"5"})", R"(validating "arguments": /limit: got string, want integer)", true},
        {R"({"id":"x","limit":1.5})", R"(validating "arguments": /limit: got number, want integer)", true},
        {R"({"id":"x","limit":true})", R"(validating "arguments": /limit: got boolean, want integer)", true},
        {R"({"id":"x","limit":null})", R"(validating "arguments": /limit: got null, want integer)", true},
        {R"({"id":"x","limit":9223372036854775808})", R"(validating "arguments": /limit: integer 9223372036854775808 is out of range)", true},
        {R"({"id":"x","ratio":"1"})", R"(validating "arguments": /ratio: got string, want number)", true},
        {R"({"id":"x","flag":1})", R"(validating "arguments": /flag: got integer, want boolean)", true},
        {R"({"id":"x","to":"a@b"})", R"(validating "arguments": /to: got string, want null or array)", true},
        {R"({"id":"x","to":["a",2]})", R"(validating "arguments": /to/1: got integer, want string)", true},
        {R"({"id":"x","opt":3})", R"(validating "arguments": /opt: got integer, want null or string)", true},
        {R"({"id":"x","a/b":0})", R"(validating "arguments": /a~1b: got integer, want string)", true},
        {R"({"id":"x","nested":{}})", R"(validating "arguments": /nested: missing properties: ["n"])", true},
        {R"({"id":"x","nested":{"n":1,"z":0}})", R"(validating "arguments": /nested: unexpected additional properties ["z"])", true},
        {"[1]", R"(validating "arguments": got array, want object)", true},
        {R"("text")", R"(validating "arguments": got string, want object)", true},
        // Valid ones reach the handler, which answers what it was given.
        {R"({"id":"x"})", R"({"id":"x"})", false},
        {R"({"id":"x","to":null,"opt":null})", R"({"id":"x","to":null,"opt":null})", false},
        {R"({"id":"x","to":[],"opt":"o"})", R"({"id":"x","to":[],"opt":"o"})", false},
        {R"({"id":"x","limit":-9223372036854775808,"ratio":2})", R"({"id":"x","limit":-9223372036854775808,"ratio":2})", false},
        // A zero fraction is still an integer, and reaches the handler as one.
        {R"({"id":"x","limit":5.0,"ratio":0.5})", R"({"id":"x","limit":5,"ratio":0.5})", false},
        {R"({"id":"x","nested":{"n":2}})", R"({"id":"x","nested":{"n":2}})", false},
    };

    std::atomic<int> handled{0};
    TestClient client;
    client.server().AddTool(Tool{"check", "Checks.", nullptr, schema,
                                 [&](const base::Ctx&, const CallRequest& req, const Value& args) {
                                     ++handled;
                                     // The handler can get its arguments in two ways, and both
                                     // must agree.
                                     EXPECT_EQ(req.Arguments(), args);
                                     return CallToolResult{{json::Dump(args)}};
                                 }});
    client.server().AddTool(Tool{"free", "No schema.", nullptr, nullptr,
                                 [&](const base::Ctx&, const CallRequest&, const Value& args) {
                                     return CallToolResult{{json::Dump(args)}};
                                 }});
    client.Start();
    client.Initialize();
    int id = 0;
    int want_handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments ? c.arguments : "(absent)");
        ++id;
        Value params = {{"name", "check"}};
        // nullptr leaves the member out altogether, which is a different request from one that
        // sends "null".
        if (c.arguments) params["arguments"] = *json::Parse(c.arguments);
        client.Request(id, "tools/call", params);
        Value answer = client.Await(id);
        // A validation failure is a tool result with isError set, not a JSON-RPC error, so there
        // must be a result in every case.
        ASSERT_TRUE(answer.contains("result")) << json::Dump(answer);
        EXPECT_EQ(answer["result"]["content"].size(), 1u);
        EXPECT_EQ(Text(answer), c.text);
        EXPECT_EQ(IsError(answer), c.is_error);
        if (!c.is_error) {
            // A success leaves the member out; it does not send false.
            EXPECT_FALSE(answer["result"].contains("isError"));
            ++want_handled;
        }
        EXPECT_FALSE(answer["result"].contains("structuredContent"));
        // Compared after each answer, so a handler that ran for invalid arguments is caught in the
        // very case that caused it.
        EXPECT_EQ(handled.load(), want_handled) << "the handler must run only for valid arguments";
    }
    // Absent arguments count as an empty object for a tool without schema.
    client.CallTool(++id, "free", std::nullopt);
    EXPECT_EQ(Text(client.Await(id)), "{}");
    // The arguments must be an object even for a tool without a schema.
    client.CallTool(++id, "free", Value::array());
    EXPECT_EQ(Text(client.Await(id)), R"(validating "arguments": got array, want object)");
    EXPECT_TRUE(client.Finish());
}

namespace {

// The input record of a typed tool. Its fields give both the schema that is listed and the
// decoding of the arguments. The C++ names differ from the JSON names, and Count is narrower than
// the schema's integer.
struct SendIn {
    std::string Subject;
    std::vector<std::string> To;
    int32_t Count = 0;
    static constexpr auto Fields()
    {
        // Only "subject" is required. A call without "to" or "count" is valid for the schema.
        return std::make_tuple(json::F("subject", &SendIn::Subject, json::Required, "What it is about."),
                               json::F("to", &SendIn::To), json::F("count", &SendIn::Count));
    }
};

}  // namespace

// Follows one typed tool from its listing through three calls: a full one, one with a null list,
// and one that passes the schema but does not fit the record.
TEST(McpServer, TypedToolsDecodeTheirInput)
{
    std::atomic<int> handled{0};
    // Guards last, which the handler writes on its own thread and the test reads.
    std::mutex mu;
    SendIn last;
    TestClient client;
    client.server().AddTypedTool<SendIn>("send", "Sends.", Value{{"readOnlyHint", false}},
                                         [&](const base::Ctx&, const CallRequest& req, const SendIn& in) {
                                             ++handled;
                                             std::lock_guard lock{mu};
                                             last = in;
                                             return CallToolResult{{"sent " + in.Subject, req.Name()}};
                                         });
    client.Start();
    client.Initialize();

    client.Request(1, "tools/list");
    Value tool = client.Await(1)["result"]["tools"][0];
    // The listed schema is derived from the record and must be the same one that SchemaOf gives.
    EXPECT_EQ(tool["inputSchema"], json::SchemaOf<SendIn>());
    EXPECT_EQ(tool["annotations"], (Value{{"readOnlyHint", false}}));

    client.CallTool(2, "send", Value{{"subject", "hi"}, {"to", {"a@example.com"}}, {"count", 3}});
    Value answer = client.Await(2);
    EXPECT_EQ(json::Dump(answer["result"]), R"({"content":[{"type":"text","text":"sent hi"},{"type":"text","text":"send"}]})");
    {
        // The lock is held only within this block; kept any longer, it would stop the next call's
        // handler at the same mutex.
        std::lock_guard lock{mu};
        EXPECT_EQ(last.To, std::vector<std::string>{"a@example.com"});
        EXPECT_EQ(last.Count, 3);
    }

    // null is allowed for the list and reaches the handler as an empty one.
    client.CallTool(3, "send", Value{{"subject", "x"}, {"to", nullptr}});
    EXPECT_EQ(Text(client.Await(3)), "sent x");
    {
        std::lock_guard lock{mu};
        EXPECT_TRUE(last.To.empty());
    }

    // Valid for the schema (an integer) but not for the record (int32): the
    // decoder's message, and no handler.
    client.CallTool(4, "send", Value{{"subject", "x"}, {"count", 5000000000}});
    answer = client.Await(4);
    EXPECT_TRUE(IsError(answer));
    EXPECT_EQ(Text(answer), R"(json: cannot decode integer 5000000000 into "count" (want integer in range))");
    // Calls 2 and 3 ran the handler; call 4 was stopped by the decoder.
    EXPECT_EQ(handled.load(), 2);
    EXPECT_TRUE(client.Finish());
}

TEST(McpServer, AThrowingHandlerGivesAnErrorResult)
{
    TestClient client;
    client.server().AddTool(Tool{"boom", "Throws.", nullptr, nullptr,
                                 [](const base::Ctx&, const CallRequest&, const Value&) -> CallToolResult {
                                     throw std::runtime_error("kaput");
                                 }});
    client.Start();
    client.Initialize();
    client.CallTool(1, "boom");
    Value answer = client.Await(1);
    EXPECT_TRUE(IsError(answer));
    EXPECT_EQ(Text(answer), "internal error: kaput");
    // The exception must end the one call and nothing else, so the server still answers
    // afterwards.
    client.Request(2, "ping");
    EXPECT_TRUE(client.Await(2).contains("result"));
    EXPECT_TRUE(client.Finish());
}

// ---- Concurrency and cancellation ----------------------------------------------

TEST(McpServer, ABlockedCallHoldsUpNeitherPingNorOtherTools)
{
    // Declared before the client, so that it outlives the call that uses it.
    Blocker blocker;
    TestClient client;
    client.server().AddTool(blocker.MakeTool());
    client.server().AddTool(EchoTool());
    client.Start();
    client.Initialize();

    client.CallTool(1, "block");
    ASSERT_EQ(blocker.started.get_future().wait_for(20s), std::future_status::ready);
    client.Request(2, "ping");
    EXPECT_EQ(client.Await(2)["result"], Value::object());
    client.CallTool(3, "echo", Value{{"text", "t"}});
    EXPECT_EQ(Text(client.Await(3)), R"({"text":"t"})");
    // The same id may not be reused while its call runs.
    client.CallTool(1, "echo");
    // The first call is still blocked, so the first answer with id 1 can only be the refusal.
    Value dup = client.Await(1);
    EXPECT_EQ(ErrorCode(dup), -32600);
    EXPECT_TRUE(client.Seen().empty());

    blocker.release.set_value();
    // The real answer to the first call; the refused duplicate did not disturb it.
    Value answer = client.Await(1);
    EXPECT_EQ(Text(answer), "released");
    EXPECT_TRUE(client.Finish());
}

// Forty calls write long answers at about the same time. Each must arrive as one whole line, and
// each id exactly once.
TEST(McpServer, ManyConcurrentCallsAreAllAnsweredOnWholeLines)
{
    TestClient client;
    client.server().AddTool(Tool{"slow", "Sleeps a little.", nullptr, nullptr,
                                 [](const base::Ctx& ctx, const CallRequest& req, const Value& args) {
                                     ctx->SleepFor(std::chrono::milliseconds(args.value("ms", 0)));
                                     // Long enough that unserialised writes would interleave.
                                     return CallToolResult{{std::string(100000, 'x'), req.Name()}};
                                 }});
    client.Start();
    client.Initialize();
    constexpr int kCalls = 40;
    // The calls sleep between 0 and 6 ms, so they do not end in the order in which they were sent.
    for (int i = 0; i < kCalls; ++i) client.CallTool(i, "slow", Value{{"ms", (kCalls - i) % 7}});
    std::set<int> answered;
    for (int i = 0; i < kCalls; ++i) {
        // Next takes the answers in whatever order they come. It also parses each line, so two
        // answers mixed into each other would fail here.
        auto msg = client.Next();
        ASSERT_TRUE(msg);
        EXPECT_EQ((*msg)["result"]["content"][1]["text"], "slow");
        answered.insert((*msg)["id"].get<int>());
    }
    // The ids are gathered in a set, so a call answered twice would leave the count short.
    EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
    EXPECT_TRUE(client.Finish());
}

// Fills the cap with calls that hold their threads, checks that the next one is refused at once,
// then frees a place by cancelling and tries until a call gets in.
TEST(McpServer, CallsBeyondTheCapAreRefusedUntilOneEnds)
{
    ServerOptions options = TestOptions();
    options.max_calls_in_flight = 3;
    std::atomic<int> running{0};
    TestClient client{options};
    client.server().AddTool(Tool{"hold", "Holds its thread until cancelled.", nullptr, nullptr,
                                 [&](const base::Ctx& ctx, const CallRequest&, const Value&) {
                                     // Counted up on entry, so the test can wait until all three
                                     // really hold their places.
                                     ++running;
                                     while (!ctx->Done()) ctx->SleepFor(5ms);
                                     --running;
                                     return CallToolResult{{"ended: " + ctx->Err().message()}};
                                 }});
    client.server().AddTool(EchoTool());
    client.Start();
    client.Initialize();
    for (int id = 1; id <= 3; ++id) client.CallTool(id, "hold");
    // Bounds the wait, so a call that never starts fails the test and does not hang it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (running.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(running.load(), 3);

    // Refused at once, with the figure; the tool never runs.
    client.CallTool(4, "echo", Value{{"text", "x"}});
    Value busy = client.Await(4);
    EXPECT_EQ(json::Dump(busy["error"]),
              R"({"code":-32000,"message":"server busy: 3 tool calls are running, the most it runs at once; call again when one has finished","data":{"maxCallsInFlight":3}})");
    // What needs no thread is still served.
    client.Request(5, "ping");
    EXPECT_EQ(client.Await(5)["result"], Value::object());
    client.Request(6, "tools/list");
    EXPECT_TRUE(client.Await(6).contains("result"));

    // A cancelled call frees its place once its thread has ended.
    client.Notify("notifications/cancelled", {{"requestId", 1}});
    // The retries use ids from 101 up, apart from the held calls 1 to 3.
    int id = 100;
    Value answer;
    deadline = std::chrono::steady_clock::now() + 20s;
    do {
        client.CallTool(++id, "echo", Value{{"text", "again"}});
        // The cancelled handler needs a moment to notice and end, so some refusals are expected.
        // The loop goes on only for -32000; a result has no error code and ends it.
        answer = client.Await(id);
    } while (ErrorCode(answer) == -32000 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(Text(answer), R"({"text":"again"})");

    EXPECT_TRUE(client.Finish());
    std::map<int, std::string> texts;
    for (const auto& m : client.Drain()) texts[m["id"].get<int>()] = Text(m);
    // Calls 2 and 3 were still held when the input closed, and they were ended and answered. Call
    // 1 is missing because a cancelled call gets no answer.
    EXPECT_EQ(texts, (std::map<int, std::string>{{2, "ended: input closed"}, {3, "ended: input closed"}}));
}

// Runs once with a number and once with a string as the id, since the cancellation must find the
// call by either kind.
TEST(McpServer, CancelledCallEndsItsContextAndIsNeverAnswered)
{
    for (const Value& id : {Value(7), Value("req-7")}) {
        SCOPED_TRACE(json::Dump(id));
        Blocker blocker;
        TestClient client;
        client.server().AddTool(blocker.MakeTool());
        client.Start();
        client.Initialize();
        client.CallTool(id, "block");
        ASSERT_EQ(blocker.started.get_future().wait_for(20s), std::future_status::ready);
        client.Notify("notifications/cancelled", {{"requestId", id}, {"reason", "user gave up"}});
        // The handler's own report is the only sign that it ended, as nothing is written for a
        // cancelled call.
        auto ended = blocker.ended.get_future();
        ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ended.get(), "done: request cancelled: user gave up");

        // The id is free again once cancelled.
        client.Request(id, "ping");
        EXPECT_EQ(client.Await(id)["result"], Value::object());
        EXPECT_TRUE(client.Finish());
        // The ping's answer carries the same id, but Await returned it and did not keep it. Any
        // message with this id in Seen() or in the rest of the output is therefore an answer to
        // the cancelled call.
        std::vector<Value> all = client.Seen();
        for (auto& m : client.Drain()) all.push_back(m);
        for (const auto& m : all) EXPECT_NE(m.value("id", Value()), id) << json::Dump(m);
    }
}

// The end of the input differs from a cancellation by the client: the running calls are told to
// stop, but the server waits for them and still writes their answers.
TEST(McpServer, EndOfInputCancelsRunningCallsAndWritesTheirAnswers)
{
    Blocker blocker;
    std::atomic<bool> slow_done{false};
    TestClient client;
    client.server().AddTool(blocker.MakeTool());
    client.server().AddTool(Tool{"quick", "Finishes after the input ends.", nullptr, nullptr,
                                 [&](const base::Ctx&, const CallRequest&, const Value&) {
                                     // Sleeps without looking at its context, so the server has to
                                     // wait for a handler that does not react to the end of the
                                     // input.
                                     std::this_thread::sleep_for(100ms);
                                     slow_done = true;
                                     return CallToolResult{{"finished"}};
                                 }});
    client.Start();
    client.Initialize();
    client.CallTool(1, "block");
    // Only the blocking call has to be running by now. The quick one is sent before the input
    // ends, so its line is still read.
    ASSERT_EQ(blocker.started.get_future().wait_for(20s), std::future_status::ready);
    client.CallTool(2, "quick");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Finish());
    // The limit lies well above the 100 ms that the quick tool needs and shows that the blocked
    // call was really told to stop, as nothing else releases it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(slow_done.load()) << "Run returned before its calls ended";

    std::map<int, std::string> texts;
    for (const auto& m : client.Drain()) texts[m["id"].get<int>()] = Text(m);
    // The reason in the context names the closed input, not a cancelled request.
    EXPECT_EQ(texts[1], "done: input closed");
    EXPECT_EQ(texts[2], "finished");
}

TEST(McpServer, ProgressIsSentWithTheTokenAndAlwaysGrows)
{
    // A null token makes CallTool leave out _meta, so the third round covers a client that did not
    // ask for progress.
    for (const Value& token : {Value("tok-1"), Value(42), Value(nullptr)}) {
        SCOPED_TRACE(json::Dump(token));
        TestClient client;
        client.server().AddTool(Tool{"work", "Reports progress.", nullptr, nullptr,
                                     [](const base::Ctx&, const CallRequest& req, const Value&) {
                                         // The four reports go out as 1, 2, 3 and 3.25. A value
                                         // that does not exceed the last one sent becomes that
                                         // value plus one: the second 1 becomes 2, and 0.5 becomes
                                         // 3. 3.25 is already more than 3 and stays.
                                         req.Progress(1, 10, "one");
                                         req.Progress(1, 10, "");                  // not more: raised
                                         req.Progress(0.5, std::nullopt, "half");  // less: raised
                                         req.Progress(3.25, 10, "");
                                         return CallToolResult{{req.HasProgressToken() ? "token" : "none"}};
                                     }});
        client.Start();
        client.Initialize();
        client.CallTool(1, "work", Value::object(), token);
        Value answer = client.Await(1);
        if (token.is_null()) {
            EXPECT_EQ(Text(answer), "none");
            // Without a token the reports are dropped quietly, and the tool need not check first.
            EXPECT_TRUE(client.Seen().empty());
        } else {
            EXPECT_EQ(Text(answer), "token");
            std::vector<std::string> lines;
            for (const auto& m : client.Seen()) lines.push_back(json::Dump(m));
            std::string t = json::Dump(token);
            // A missing total and an empty message are left out of the notification, not sent as
            // null or "".
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + t +
                                     R"(,"progress":1,"total":10,"message":"one"}})",
                                 R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + t +
                                     R"(,"progress":2,"total":10}})",
                                 R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + t +
                                     R"(,"progress":3,"message":"half"}})",
                                 R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + t +
                                     R"(,"progress":3.25,"total":10}})",
                             }));
        }
        EXPECT_TRUE(client.Finish());
    }
}

// Four threads share one call's progress. Their values arrive in no fixed order, so raising a
// value and writing it must happen as one step for the client to see a growing series.
TEST(McpServer, ProgressFromConcurrentThreadsOfOneCallStillGrows)
{
    TestClient client;
    client.server().AddTool(Tool{"work", "Reports from threads.", nullptr, nullptr,
                                 [](const base::Ctx&, const CallRequest& req, const Value&) {
                                     std::vector<std::thread> threads;
                                     for (int t = 0; t < 4; ++t) {
                                         threads.emplace_back([&req, t] {
                                             // Together the threads report each number from 0 to
                                             // 199 once; thread 1, for example, sends 1, 5, 9 and
                                             // so on. A number that arrives late is below the last
                                             // one sent and has to be raised.
                                             for (int i = 0; i < 50; ++i) req.Progress(i * 4 + t, std::nullopt, "");
                                         });
                                     }
                                     // The threads hold a reference to req, so they must end
                                     // before the handler returns.
                                     for (auto& th : threads) th.join();
                                     return CallToolResult{{"ok"}};
                                 }});
    client.Start();
    client.Initialize();
    client.CallTool(1, "work", Value::object(), "p");
    client.Await(1);
    // Four times 50: a late report is raised but not dropped.
    ASSERT_EQ(client.Seen().size(), 200u);
    // Lies below 0, which may be the first value to arrive.
    double last = -1;
    for (const auto& m : client.Seen()) {
        double p = m["params"]["progress"].get<double>();
        EXPECT_GT(p, last);
        last = p;
    }
    EXPECT_TRUE(client.Finish());
}

// ---- Logging ----------------------------------------------------------------------

TEST(McpServer, LogMessagesFollowTheClientsLevel)
{
    TestClient client;
    client.Start();
    // Nobody could receive this yet, and it must not turn up later either: the first check below
    // would list it.
    client.server().Log("error", "before initialize");  // no session yet: dropped
    client.Initialize();

    // Returns the log lines written so far as "level:data". The ping is the fence: what was logged
    // before it is in Seen() once it is answered. Clearing Seen() makes each use start afresh.
    auto logged_before_ping = [&](int id) {
        client.Request(id, "ping");
        client.Await(id);
        std::vector<std::string> out;
        for (const auto& m : client.Seen()) {
            EXPECT_EQ(m["method"], "notifications/message");
            out.push_back(m["params"]["level"].get<std::string>() + ":" + json::Dump(m["params"]["data"]));
        }
        client.ClearSeen();
        return out;
    };

    // Until the client asks, "info" and above.
    client.server().Log("debug", "d");
    client.server().Log("info", "i");
    client.server().Log("loud", "unknown level");
    client.server().Log("warning", Value{{"k", 1}});
    // "debug" lies below the default level, and "loud" is not a level at all, so both are dropped.
    // The data may be any JSON value, not just text.
    EXPECT_EQ(logged_before_ping(1), (std::vector<std::string>{"info:\"i\"", "warning:{\"k\":1}"}));

    client.Request(2, "logging/setLevel", {{"level", "error"}});
    EXPECT_EQ(client.Await(2)["result"], Value::object());
    client.server().Log("warning", "w");
    client.server().Log("error", "e");
    client.server().Log("emergency", "x");
    // The level is a threshold and not a filter for one name: "emergency" ranks above "error" and
    // passes, "warning" ranks below and does not.
    EXPECT_EQ(logged_before_ping(3), (std::vector<std::string>{"error:\"e\"", "emergency:\"x\""}));

    client.Request(4, "logging/setLevel", {{"level", "verbose"}});
    Value bad = client.Await(4);
    EXPECT_EQ(ErrorCode(bad), -32602);
    EXPECT_EQ(bad["error"]["message"], "invalid params: unknown log level \"verbose\"");
    // A request that names no level at all is refused in the same way as one with an unknown
    // level.
    client.Request(5, "logging/setLevel", Value::object());
    EXPECT_EQ(ErrorCode(client.Await(5)), -32602);
    // A refused level leaves the old one.
    client.server().Log("warning", "w");
    EXPECT_TRUE(logged_before_ping(6).empty());

    client.Request(7, "logging/setLevel", {{"level", "debug"}});
    client.Await(7);
    client.server().Log("debug", "d");
    EXPECT_EQ(logged_before_ping(8), (std::vector<std::string>{"debug:\"d\""}));
    EXPECT_TRUE(client.Finish());
}

// ---- Transport failures -----------------------------------------------------------

namespace {

// Whether Run returned by itself, its input still open.
bool EndsAlone(TestClient& client)
{
    // Asks RunEnded and does not call Finish, because Finish closes the input and would itself
    // bring the server to an end. Gives up after 20 s and reports false.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.RunEnded()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace

// When nobody can read the answers any more, the server must stop by itself with a Transport
// error. The failed write is made once on the reading thread and once on a tool's thread.
TEST(McpServer, ClosedOutputEndsTheServerWithAnError)
{
    // Written by the reading thread itself.
    {
        TestClient client;
        // Broken before the start, so the answer to the ping is the first write and already fails.
        client.BreakOutput();
        client.Start();
        client.Request(1, "ping");
        EXPECT_TRUE(EndsAlone(client)) << "Run kept reading after its output failed";
        base::Status st = client.Finish();
        // The status must be a failure before its error may be looked at, hence an ASSERT.
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(base::ErrorKind::Transport));
        EXPECT_EQ(st.error().message(), "mcp: writing output: Broken pipe");
    }
    // Written by a tool's thread while the reader waits for input: the wake
    // pipe must get the reader out of its wait.
    {
        Blocker blocker;
        TestClient client;
        client.server().AddTool(blocker.MakeTool());
        client.Start();
        // The session has to be opened while the output still works, since Initialize waits for an
        // answer.
        client.Initialize();
        client.CallTool(1, "block");
        ASSERT_EQ(blocker.started.get_future().wait_for(20s), std::future_status::ready);
        // The order matters: the output breaks first, then the release lets the handler return,
        // and writing its answer is what fails.
        client.BreakOutput();
        blocker.release.set_value();
        EXPECT_TRUE(EndsAlone(client)) << "Run kept waiting for input after its output failed";
        base::Status st = client.Finish();
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(base::ErrorKind::Transport));
    }
}

// ---- Standard output --------------------------------------------------------------

TEST(McpServer, ClaimStdoutSendsStrayWritesToStderr)
{
    // One pipe stands in for the child's standard output, the other for its standard error, so the
    // parent can see which bytes went where.
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    // Empties the stdio buffers before the fork; text left in them would be copied into the child
    // and could come out there a second time.
    fflush(nullptr);
    // The work is done in a child because it rearranges descriptors 1 and 2, which the test
    // program needs for its own output.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports by its exit code, a different one for each step that can fail, as a failed
    // gtest check in it would not reach the parent. It leaves with _exit, so nothing of the test
    // program is run or flushed on the way out.
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Descriptors 1 and 2 now refer to the pipes. The originals are closed so that no spare
        // copy of a write end stays open.
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        auto claimed = ClaimStdout();
        if (!claimed) _exit(10);
        int fd = *claimed;
        // The descriptor for the protocol must be a new one above the three standard ones, so that
        // code writing to 1 or 2 cannot hit it.
        if (fd <= 2) _exit(11);
        // Close-on-exec keeps the descriptor from being handed on to a program that the process
        // starts.
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) _exit(12);
        printf("stray printf\n");
        // The output goes to a pipe and is buffered, and _exit would drop it. Flushing here also
        // puts it ahead of the direct write that follows.
        fflush(stdout);
        if (write(1, "stray write\n", 12) != 12) _exit(13);
        // Protocol output goes to the private descriptor.
        Server server{TestOptions()};
        int in[2];
        if (pipe(in) != 0) _exit(14);
        const char* ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
        if (write(in[1], ping, strlen(ping)) != static_cast<ssize_t>(strlen(ping))) _exit(15);
        // With the write end closed, the server sees the end of its input after the one ping, and
        // Run returns.
        close(in[1]);
        if (!server.Run(in[0], fd)) _exit(16);
        _exit(0);
    }
    // The parent must give up its copies of the write ends; while they are open, the reads below
    // would never come to an end.
    close(out[1]);
    close(err[1]);
    // Reads until every write end is closed, which is when the child has ended, then closes the
    // descriptor.
    auto slurp = [](int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        close(fd);
        return s;
    };
    // Both pipes are read before waiting for the child. One after the other is enough, because the
    // child writes only a few bytes to each.
    std::string protocol = slurp(out[0]);
    std::string diagnostics = slurp(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Standard output carries the protocol answer and nothing else; both stray lines, written
    // through stdio and straight to descriptor 1, came out on standard error in their order.
    EXPECT_EQ(protocol, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    EXPECT_EQ(diagnostics, "stray printf\nstray write\n");
}
