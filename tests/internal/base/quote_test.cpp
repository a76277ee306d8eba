// Go's strconv.Quote, case by case: what stays, what is escaped and how.
#include "internal/base/quote.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace larkpost::base {
namespace {

TEST(GoQuote, EscapesLikeGo)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        // Printable beyond ASCII stays: letters, symbols, a combining mark,
        // an emoji, the replacement character itself.
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"e\xCC\x81", "\"e\xCC\x81\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        // Not UTF-8, shown byte by byte: stray continuation, truncated
        // sequence, overlong form, encoded surrogate, beyond U+10FFFF.
        {"\x80", R"("\x80")"},
        {"a\xE2\x82", R"("a\xe2\x82")"},
        {"\xC0\xAF", R"("\xc0\xaf")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"01\xff", R"("01\xff")"},
        // Not printable: C1 controls, spaces other than U+0020, format
        // characters, separators, private use, unassigned code points.
        {"\xC2\x85|\xC2\xA0|\xE2\x80\xA8|\xEF\xBB\xBF", R"("\u0085|\u00a0|\u2028|\ufeff")"},
        {"\xC2\xAD|\xE2\x80\x8B|\xE3\x80\x80|\xEE\x80\x80|\xCD\xB8", R"("\u00ad|\u200b|\u3000|\ue000|\u0378")"},
        {"\xF3\xA0\x80\x81|\xF4\x8F\xBF\xBF", R"("\U000e0001|\U0010ffff")"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(GoQuote(in), want) << want;
}

TEST(GoQuote, IsPrintAtRangeEdges)
{
    const std::pair<char32_t, bool> cases[] = {
        {0x1F, false},
        {0x20, true},
        {0x7E, true},
        {0x7F, false},
        {0x9F, false},
        {0xA0, false},
        {0xA1, true},
        {0xAC, true},
        {0xAD, false},
        {0xAE, true},
        {0x377, true},
        {0x378, false},
        {0xFFFD, true},
        {0xFFFE, false},
        {0x1F600, true},
        {0x10FFFF, false},
        {0x110000, false},
    };
    for (const auto& [c, want] : cases) EXPECT_EQ(IsPrint(c), want) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace larkpost::base
