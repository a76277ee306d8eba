/*
 * Checks Validate against small inline schemas: what it ignores, how it words a mismatch and how
 * it treats numbers. An empty optional means the value passed; otherwise it holds the error text,
 * which the tests compare whole. The integer cases also dump the value after the call, since an
 * accepted 5.0 has to come out as 5.
 */
#include "internal/mcp/validate.h"

#include <gtest/gtest.h>

using namespace larkpost;
using namespace larkpost::mcp;

TEST(Validate, IgnoresKeywordsItDoesNotKnowAndAcceptsAnyWithoutType)
{
    // Neither property has a type, so free may be a mixed array, and e passes with 2 although its
    // enum lists only 1. The undeclared member other is accepted too.
    json::Value schema = {{"type", "object"},
                          {"properties", {{"free", {{"description", "anything"}}}, {"e", {{"enum", {1}}}}}}};
    json::Value v = {{"free", {1, "x", nullptr}}, {"e", 2}, {"other", true}};
    EXPECT_EQ(Validate(schema, v), std::nullopt);
    // Here additionalProperties is a schema applied to undeclared members: a passes, and b fails
    // with its path in front of the message.
    json::Value strict = {{"type", "object"}, {"additionalProperties", {{"type", "integer"}}}};
    json::Value bad = {{"a", 1}, {"b", "x"}};
    EXPECT_EQ(Validate(strict, bad), std::optional<std::string>("/b: got string, want integer"));
    // An unknown type name is not skipped like an unknown keyword: it matches nothing. The error
    // is at the root, so it carries no path.
    json::Value unknown_type = {{"type", "decimal"}};
    json::Value n = 1;
    EXPECT_EQ(Validate(unknown_type, n), std::optional<std::string>("got integer, want decimal"));
}

TEST(Validate, IntegersFollowJsonSchema)
{
    json::Value schema = {{"type", "integer"}};
    struct Case {
        const char* in;
        const char* error;  // nullptr: valid
        const char* after;  // the value once validated
    };
    // The limits are those of a signed 64-bit integer. A whole number beyond them gets the range
    // error, while 5.5 has a fraction and gets the type error.
    const Case cases[] = {
        {"5", nullptr, "5"},
        {"-0.0", nullptr, "0"},
        {"5.0", nullptr, "5"},
        {"1e3", nullptr, "1000"},
        {"9223372036854775807", nullptr, "9223372036854775807"},
        {"-9223372036854775808", nullptr, "-9223372036854775808"},
        {"9223372036854775808", "integer 9223372036854775808 is out of range", nullptr},
        {"1e19", "integer 1e+19 is out of range", nullptr},
        {"5.5", "got number, want integer", nullptr},
        {"\"5\"", "got string, want integer", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        json::Value v = *json::Parse(c.in);
        auto err = Validate(schema, v);
        if (c.error) {
            ASSERT_TRUE(err);
            EXPECT_EQ(*err, c.error);
        } else {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_EQ(json::Dump(v), c.after);
        }
    }
}
