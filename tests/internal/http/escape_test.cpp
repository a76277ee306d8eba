// URL escaping as Go's net/url does it, and ids kept to one path segment.
#include "internal/http/escape.h"

#include <string>

#include <gtest/gtest.h>

namespace larkpost::http {
namespace {

TEST(Escaping, QueryAndPathSegments)
{
    EXPECT_EQ(QueryEscape("a b/c?d&e=f~g.h_i-j"), "a+b%2Fc%3Fd%26e%3Df~g.h_i-j");
    EXPECT_EQ(QueryEscape("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(PathEscape("a/b;c,d?e f"), "a%2Fb%3Bc%2Cd%3Fe%20f");
    EXPECT_EQ(PathEscape("$&+:=@-_.~"), "$&+:=@-_.~");
    EXPECT_EQ(PathEscape("%"), "%25");
}

// Every id stays one path segment, and the ids that no escape keeps from
// being read as a dot segment or an empty one are refused.
TEST(Escaping, IdSegments)
{
    struct Case {
        std::string id;
        std::string want;  // empty: refused
    };
    const Case cases[] = {
        {"m0000000001", "m0000000001"},
        {"a/b", "a%2Fb"},
        {"?x=1", "%3Fx=1"},
        {"#f", "%23f"},
        {"\r\nX: y", "%0D%0AX:%20y"},
        {"%2e%2e", "%252e%252e"},
        {"...", "..."},
        {".a", ".a"},
        {"", ""},
        {".", ""},
        {"..", ""},
    };
    for (const auto& c : cases) {
        auto got = IdSegment("message id", c.id);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.id;
            EXPECT_EQ(got.error().kind(), base::ErrorKind::Invalid);
            EXPECT_EQ(got.error().message(), "invalid message id \"" + c.id + "\": an id is never empty, \".\" or \"..\"");
        } else {
            ASSERT_TRUE(got) << c.id;
            EXPECT_EQ(*got, c.want);
        }
    }
}

}  // namespace
}  // namespace larkpost::http
