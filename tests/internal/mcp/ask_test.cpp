// Questions for the client's user: a request of ours under a session, the
// call's result under a stateless revision, and what ends the wait.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/mcp/server.h"
#include "tests/internal/mcp/mcp_client.h"

using namespace larkpost;
using namespace larkpost::mcp;
using namespace larkpost::mcp::testing;
using namespace std::chrono_literals;

namespace {

// The switch has no default: a value outside the four cases falls through to "?", the same mark
// the tool uses for an error that is no Unanswered at all.
const char* unansweredName(Unanswered why)
{
    switch (why) {
    case Unanswered::CannotAsk: return "cannot ask";
    case Unanswered::TimedOut: return "timed out";
    case Unanswered::CallEnded: return "call ended";
    case Unanswered::Put: return "put";
    }
    return "?";
}

// Serves both as the schema the tool asks with and as the schema the tests expect in the question,
// so a comparison shows that it went out unchanged.
const Value kSchema = {{"type", "object"}, {"properties", {{"ok", {{"type", "boolean"}}}}}};

// Asks "Pay?" (with a time-out in seconds from its arguments) and answers
// what came back.
Tool AskTool()
{
    // The tool has no input schema, so the tests can pass "timeout" or nothing at all. Every
    // outcome is turned into one line of text, which lets a test tell them apart by comparing
    // strings.
    return Tool{"ask", "Asks.", nullptr, nullptr, [](const base::Ctx&, const CallRequest& req, const Value& args) {
                    // The key "q" is the member name under which a stateless result carries the
                    // question and the next call its answer. Without a "timeout" argument the wait
                    // is 20 s; tests that need it to run out pass 1.
                    Question q{.key = "q", .message = "Pay?", .schema = kSchema,
                               .timeout = std::chrono::seconds{args.value("timeout", 20)}};
                    // Under a session this blocks until an answer, the time-out or the end of the
                    // call. Under a stateless revision the handler runs once to put the question
                    // and again on the retry that brings the answer.
                    auto answer = req.Ask(q);
                    if (!answer) {
                        // A null pointer means the error is not one of the Unanswered reasons; the
                        // text then starts with "?" in place of a reason.
                        const Unanswered* why = AsUnanswered(answer.error());
                        return CallToolResult{{std::string{why ? unansweredName(*why) : "?"} + ": " +
                                               answer.error().message()},
                                              true};
                    }
                    const char* action = answer->action == Answer::Action::Accept    ? "accept"
                                         : answer->action == Answer::Action::Decline ? "decline"
                                                                                     : "cancel";
                    // The content is printed even when the client sent none: a bare decline comes
                    // out as "decline {}".
                    return CallToolResult{{std::string{action} + " " + json::Dump(answer->content)}};
                }};
}

std::string Text(const Value& answer) { return answer["result"]["content"][0]["text"].get<std::string>(); }

// Unlike TestClient::Initialize, this lets the caller choose the capabilities, which decide
// whether the server may ask at all. It also insists that the server agreed to the very revision
// asked for.
void InitializeWith(TestClient& client, const std::string& version, Value capabilities)
{
    client.Request(0, "initialize",
                   {{"protocolVersion", version},
                    {"capabilities", std::move(capabilities)},
                    {"clientInfo", {{"name", "test"}, {"version", "0"}}}});
    // A failed ASSERT leaves only this helper, before the notification is sent; the calling test
    // goes on.
    ASSERT_EQ(client.Await(0)["result"]["protocolVersion"], version);
    client.Notify("notifications/initialized");
}

// The next message, which must be our question.
Value NextQuestion(TestClient& client)
{
    // Reads with Next, not Await, so the question does not land in Seen(). The tests can then use
    // Seen() to show what else was sent.
    auto msg = client.Next();
    if (!msg) {
        ADD_FAILURE() << "no question";
        return nullptr;
    }
    EXPECT_EQ((*msg)["method"], "elicitation/create") << json::Dump(*msg);
    return *msg;
}

// Without a session nothing is remembered between calls, so each call states its revision, client
// and capabilities in _meta. The tool name is fixed to "ask".
Value StatelessParams(Value arguments, Value capabilities)
{
    return {{"name", "ask"},
            {"arguments", std::move(arguments)},
            {"_meta",
             {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}},
              {"io.modelcontextprotocol/clientCapabilities", std::move(capabilities)}}}};
}

const Value kForms = {{"elicitation", {{"form", Value::object()}}}};

}  // namespace

// Each case opens its own session, calls the tool and plays the user. The question must arrive as
// a request while the call is still open, and the reply sent under the question's id must come out
// in the call's own answer.
TEST(McpAsk, UnderASessionTheQuestionIsARequestAndTheAnswerReachesTheCall)
{
    struct Case {
        std::string name, version;
        Value capabilities;
        Value reply;         // the client's whole answer; null: no question expected
        bool mode_member;    // the question names "mode": "form"
        std::string result;  // what the tool answered
    };
    // A whole response body as the client would send it, less "jsonrpc" and "id", which are filled
    // in once the question's id is known.
    const Value accept = {{"result", {{"action", "accept"}, {"content", {{"ok", true}}}}}};
    const Case cases[] = {
        {"forms declared", "2025-11-25", kForms, accept, true, R"(accept {"ok":true})"},
        {"an empty elicitation object is forms", "2025-11-25", {{"elicitation", Value::object()}}, accept, true,
         R"(accept {"ok":true})"},
        {"the first revision with elicitation has no modes", "2025-06-18", {{"elicitation", Value::object()}}, accept,
         false, R"(accept {"ok":true})"},
        {"declined", "2025-11-25", kForms, {{"result", {{"action", "decline"}}}}, true, "decline {}"},
        {"cancelled", "2025-11-25", kForms, {{"result", {{"action", "cancel"}}}}, true, "cancel {}"},
        {"an action the protocol does not define", "2025-11-25", kForms, {{"result", {{"action", "yes"}}}}, true,
         "cannot ask: the client's answer to the question is not one the protocol defines"},
        {"an error answer", "2025-11-25", kForms, {{"error", {{"code", -32601}, {"message", "no"}}}}, true,
         "cannot ask: the client could not ask its user (error, code -32601)"},
        {"no capability", "2025-11-25", Value::object(), nullptr, false,
         "cannot ask: the client cannot ask its user: it did not declare the elicitation capability (form mode)"},
        {"URL mode only", "2025-11-25", {{"elicitation", {{"url", Value::object()}}}}, nullptr, false,
         "cannot ask: the client cannot ask its user: it did not declare the elicitation capability (form mode)"},
        {"a revision without elicitation", "2025-03-26", {{"elicitation", Value::object()}}, nullptr, false,
         "cannot ask: the client cannot ask its user: it did not declare the elicitation capability (form mode)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, because the capabilities and the revision are settled by
        // initialize and hold for the session.
        TestClient client;
        client.server().AddTool(AskTool());
        client.Start();
        InitializeWith(client, c.version, c.capabilities);
        client.CallTool(1, "ask");
        if (!c.reply.is_null()) {
            Value q = NextQuestion(client);
            EXPECT_EQ(q["params"]["message"], "Pay?");
            EXPECT_EQ(q["params"]["requestedSchema"], kSchema);
            EXPECT_EQ(q["params"].contains("mode"), c.mode_member);
            if (c.mode_member) {
                EXPECT_EQ(q["params"]["mode"], "form");
            }
            // A copy, since the case is const. The id must be the one the server chose for its
            // question, or the answer would match no waiting call.
            Value reply = c.reply;
            reply["jsonrpc"] = "2.0";
            reply["id"] = q["id"];
            client.Send(reply);
        }
        EXPECT_EQ(Text(client.Await(1)), c.result);
        // Nothing but the question and the answer may have been written; for the cases with a null
        // reply this also proves that no question went out.
        EXPECT_TRUE(client.Seen().empty()) << json::Dump(client.Seen());
        EXPECT_TRUE(client.Finish());
    }
}

// Two ways a waiting question ends without an answer. In both the client gets a cancellation
// naming the question's id, but only the timed-out call is answered itself.
TEST(McpAsk, TimeOutAndCancellationWithdrawTheQuestion)
{
    TestClient client;
    client.server().AddTool(AskTool());
    client.Start();
    InitializeWith(client, "2025-11-25", kForms);

    // No answer in time: the call is told, and so is the client.
    client.CallTool(1, "ask", Value{{"timeout", 1}});
    Value q = NextQuestion(client);
    // Await collects whatever precedes the answer, so finding the cancellation in Seen() just
    // below also shows that it was written before the call's result.
    EXPECT_EQ(Text(client.Await(1)), "timed out: no answer came within 1 s");
    ASSERT_EQ(client.Seen().size(), 1u);
    EXPECT_EQ(client.Seen()[0]["method"], "notifications/cancelled");
    EXPECT_EQ(client.Seen()[0]["params"]["requestId"], q["id"]);
    EXPECT_EQ(client.Seen()[0]["params"]["reason"], "no answer in time");
    client.ClearSeen();
    // A late answer finds nobody waiting and is dropped.
    client.Send({{"jsonrpc", "2.0"}, {"id", q["id"]}, {"result", {{"action", "accept"}}}});

    // The call cancelled while the question waits: the question is
    // withdrawn and the call never answered.
    client.CallTool(2, "ask");
    Value q2 = NextQuestion(client);
    // A new id for each question keeps the late answer to the first from being taken for an answer
    // to the second.
    EXPECT_NE(q2["id"], q["id"]);
    client.Notify("notifications/cancelled", {{"requestId", 2}});
    // Next, not Await(2): the cancelled call gets no answer to wait for, and the withdrawal is the
    // next line due.
    auto withdrawn = client.Next();
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(json::Dump(*withdrawn),
              json::Dump(Value{{"jsonrpc", "2.0"},
                               {"method", "notifications/cancelled"},
                               {"params", {{"requestId", q2["id"]}, {"reason", "the tool call ended"}}}}));
    // Still serving.
    client.Request(3, "ping");
    EXPECT_EQ(client.Await(3)["result"], Value::object());
    EXPECT_TRUE(client.Finish());
    // Messages without an id yield null here, which differs from 2, so only an answer to the
    // cancelled call would fail.
    for (const auto& m : client.Drain()) EXPECT_NE(m.value("id", Value()), 2) << json::Dump(m);
}

// Here the server sends no request of its own. The first call ends with the question and a state;
// the client calls again with the same arguments, the state and the answer, and that second call
// gives the tool's result.
TEST(McpAsk, WithoutASessionTheQuestionIsTheResultAndTheNextCallBringsTheAnswer)
{
    TestClient client;
    client.server().AddTool(AskTool());
    client.Start();
    int id = 0;
    auto call = [&](Value params) {
        client.Request(++id, "tools/call", std::move(params));
        return client.Await(id)["result"];
    };
    const Value args = {{"timeout", 20}};
    // Puts the question through a first call and returns the state that a retry must echo. The
    // handler's own text must not show, hence no "content" in the result.
    auto put = [&](const Value& arguments) {
        Value first = call(StatelessParams(arguments, kForms));
        EXPECT_EQ(first["resultType"], "input_required") << json::Dump(first);
        EXPECT_FALSE(first.contains("content"));
        const Value asked = {{"method", "elicitation/create"},
                             {"params", {{"mode", "form"}, {"message", "Pay?"}, {"requestedSchema", kSchema}}}};
        EXPECT_EQ(first["inputRequests"]["q"], asked);
        EXPECT_TRUE(first["_meta"].contains("io.modelcontextprotocol/serverInfo"));
        return first["requestState"].get<std::string>();
    };
    // A retry is a full call with the answer added under the question's key "q" and the state
    // beside it. Arguments and state are separate parameters so that a test can pair a state with
    // the wrong call.
    auto retry = [&](const Value& arguments, const std::string& state, Value response) {
        Value p = StatelessParams(arguments, kForms);
        p["inputResponses"] = {{"q", std::move(response)}};
        p["requestState"] = state;
        return call(p);
    };
    // The bare answer, without the "result" wrapper that the session test needs, because it
    // travels inside the call's params and not as a response.
    const Value accept = {{"action", "accept"}, {"content", {{"ok", true}}}};

    const std::string state = put(args);
    EXPECT_EQ(state.size(), 64u);
    Value done = retry(args, state, accept);
    EXPECT_EQ(done["resultType"], "complete");
    EXPECT_EQ(done["content"][0]["text"], R"(accept {"ok":true})");
    // A state is good for one answer: echoed again, the question is put anew.
    EXPECT_EQ(retry(args, state, accept)["resultType"], "input_required");
    // An answer counts only for the call it was asked in, and only with a
    // state we gave.
    const std::string other = put(args);
    // The state was given for a time-out of 20 and comes back with 21. That makes it a different
    // call, so the answer is not used and the question is put again.
    EXPECT_EQ(retry(Value{{"timeout", 21}}, other, accept)["resultType"], "input_required");
    // As long as a real state, 64 characters, but not one the server gave: the length alone must
    // not be enough.
    EXPECT_EQ(retry(args, std::string(64, 'a'), accept)["resultType"], "input_required");
    EXPECT_EQ(retry(args, put(args), {{"action", "decline"}})["content"][0]["text"], "decline {}");

    // An answer after the question's time-out does not count.
    const Value quick = {{"timeout", 1}};
    const std::string late = put(quick);
    // 1100 ms is just past the question's 1 s, counted from the call that put it.
    std::this_thread::sleep_for(1100ms);
    // An expired state does not put the question anew as a spent one does: the tool runs and is
    // told that the time ran out.
    EXPECT_EQ(retry(quick, late, accept)["content"][0]["text"], "timed out: no answer came within 1 s");

    // A client without forms is never asked.
    Value refused = call(StatelessParams(args, Value::object()));
    EXPECT_EQ(refused["resultType"], "complete");
    EXPECT_EQ(refused["content"][0]["text"],
              "cannot ask: the client cannot ask its user: it did not declare the elicitation capability (form mode)");
    EXPECT_TRUE(client.Seen().empty()) << json::Dump(client.Seen());
    EXPECT_TRUE(client.Finish());
}
