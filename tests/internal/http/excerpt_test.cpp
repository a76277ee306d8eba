#include "internal/http/excerpt.h"

#include <gtest/gtest.h>

using larkpost::http::Excerpt;

TEST(Excerpt, CutsLongTextAtACharacterAndSaysHowMuch)
{
    struct Case {
        std::string text;
        size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd... [1 more bytes cut]"},
        // "\xC3\xA9" (e-acute) straddles the cut: it goes whole.
        {"abc\xC3\xA9z", 4, "abc... [3 more bytes cut]"},
        {"ab\xC3\xA9z", 4, "ab\xC3\xA9... [1 more bytes cut]"},
        // A four-byte character cut after its first byte.
        {"a\xF0\x9F\x98\x80z", 2, "a... [5 more bytes cut]"},
        // Not UTF-8: stray continuation bytes cost at most three bytes.
        {std::string(10, '\x80'), 6, std::string(3, '\x80') + "... [7 more bytes cut]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Excerpt(c.text, c.max), c.want) << c.text;
    }
}
