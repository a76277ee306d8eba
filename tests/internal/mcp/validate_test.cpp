#include "internal/mcp/validate.h"

#include <gtest/gtest.h>

using namespace larkpost;
using namespace larkpost::mcp;

TEST(Quote, EscapesLikeGo)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Not UTF-8: stray continuation, truncated sequence, overlong form,
        // encoded surrogate.
        {"\x80", R"("\x80")"},
        {"a\xE2\x82", R"("a\xe2\x82")"},
        {"\xC0\xAF", R"("\xc0\xaf")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        // Invisible characters.
        {"\xC2\x85|\xC2\xA0|\xE2\x80\xA8|\xEF\xBB\xBF", R"("\u0085|\u00a0|\u2028|\ufeff")"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Validate, IgnoresKeywordsItDoesNotKnowAndAcceptsAnyWithoutType)
{
    json::Value schema = {{"type", "object"},
                          {"properties", {{"free", {{"description", "anything"}}}, {"e", {{"enum", {1}}}}}}};
    json::Value v = {{"free", {1, "x", nullptr}}, {"e", 2}, {"other", true}};
    EXPECT_EQ(Validate(schema, v), std::nullopt);
    json::Value strict = {{"type", "object"}, {"additionalProperties", {{"type", "integer"}}}};
    json::Value bad = {{"a", 1}, {"b", "x"}};
    EXPECT_EQ(Validate(strict, bad), std::optional<std::string>("/b: got string, want integer"));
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
