/*
 * Checks how tool results are turned into text: a JSON value with an optional note on success, and
 * a message marked as an error on failure. A wait that timed out is replaced by advice to call
 * again, while other errors keep their own message.
 */
#include "cmd/larkpost-mcp/tools.h"

#include <gtest/gtest.h>

#include "client/mail_client.h"

using namespace larkpost;

TEST(Text, PrettyJsonThenOneBlankLineAndTheNote)
{
    // Members are expected in the order they are added, "ok" before "html", not sorted.
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["html"] = "<b>&</b>";
    struct Case {
        std::string note;
        std::string want;
    };
    const Case cases[] = {
        {"", "{\n  \"ok\": true,\n  \"html\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n}"},
        {"mind this", "{\n  \"ok\": true,\n  \"html\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n}\n\nmind this"},
    };
    for (const auto& c : cases) {
        auto r = cmd::text(v, c.note);
        EXPECT_FALSE(r.is_error);
        ASSERT_EQ(r.texts.size(), 1u);
        EXPECT_EQ(r.texts[0], c.want);
    }
}

TEST(Fail, WaitTimeoutBecomesAdviceEvenWhenWrapped)
{
    auto direct = cmd::fail(client::ErrWaitTimeout());
    // The prefix "wait: " must not reach the reader: the advice replaces the whole message.
    auto wrapped = cmd::fail(base::Error::Wrap("wait: ", client::ErrWaitTimeout()));
    for (const auto& r : {direct, wrapped}) {
        EXPECT_TRUE(r.is_error);
        ASSERT_EQ(r.texts.size(), 1u);
        EXPECT_EQ(r.texts[0],
                  "no matching email arrived before the timeout; it may still come. Call again with the same 'after' "
                  "cursor to keep waiting");
    }
    auto other = cmd::fail(client::ErrAPI(404, R"({"error":"no such message"})"));
    EXPECT_TRUE(other.is_error);
    EXPECT_EQ(other.texts[0], "larkpost: 404 no such message");
    // The time-out is known by its identity, not by its kind or text.
    auto lookalike = cmd::fail(base::Error{base::ErrorKind::NotFound, client::kWaitTimeoutMessage});
    EXPECT_EQ(lookalike.texts[0], client::kWaitTimeoutMessage);
}
