#include "internal/base/unicode.h"

#include <gtest/gtest.h>

using namespace larkpost::base;

TEST(Unicode, ToLowerAcrossScripts)
{
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"ALICE", "alice"},
        {"ÄLICE", "älice"},                                // Latin-1
        {"ŁÓDŹ ŻÓŁW", "łódź żółw"},                        // Latin Extended-A, pairs two apart
        {"ǄǅǆǇ", "ǆǆǆǉ"},                                  // title-case digraphs
        {"ΣΟΦΊΑ", "σοφία"},                                // Greek: simple mapping, no final sigma
        {"ПЁТР", "пётр"},                                  // Cyrillic
        {"ԱՐԱՄ", "արամ"},                                  // Armenian
        {"İSTANBUL", "istanbul"},                          // simple mapping of dotted I is a plain i
        {"\u212A\u2126\u1E9E", "kωß"},                     // Kelvin, Ohm, capital sharp s
        {"\U00010400\U00010427", "\U00010428\U0001044F"},  // Deseret: four-byte forms
        {"already lower 123-_.", "already lower 123-_."},
        {"中文ΑΒ", "中文αβ"},
        {"", ""},
        {"A\xFF"
         "B",
         "a\uFFFDb"},                            // a stray byte
        {"\xC3", "\uFFFD"},                      // cut short
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong "/"
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(Unicode, SimpleLowerLeavesNonUpperAlone)
{
    for (char32_t c : {U'a', U'0', U'ß', U'σ', U'ς', U'\u00D7', U'\u00F7', U'\uFFFD', U'\U0010FFFF'}) {
        EXPECT_EQ(SimpleLower(c), c) << static_cast<uint32_t>(c);
    }
    // Edges of ranges: the first and last upper-case letter of a run, and
    // the code point after it.
    EXPECT_EQ(SimpleLower(U'A'), U'a');
    EXPECT_EQ(SimpleLower(U'Z'), U'z');
    EXPECT_EQ(SimpleLower(U'['), U'[');
    EXPECT_EQ(SimpleLower(U'\u0100'), U'\u0101');
    EXPECT_EQ(SimpleLower(U'\u0101'), U'\u0101');
    EXPECT_EQ(SimpleLower(U'\u012E'), U'\u012F');
}

TEST(Unicode, TrimUnicodeSpace)
{
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {" Alice ", "Alice"},
        {"\t\r\n\v\fAlice\f\v\n\r\t", "Alice"},
        {"\u00A0Alice\u3000", "Alice"},                            // no-break and ideographic space
        {"\u2003\u2028\u0085Ali ce\u202F\u205F\u1680", "Ali ce"},  // inner space stays
        {"\u200BAlice\u200B", "\u200BAlice\u200B"},                // zero-width space is not white space
        {"\u2003", ""},
        {"", ""},
        {"Alice\xA0", "Alice\xA0"},  // a stray byte, not a no-break space
        {"\xE3\x80", "\xE3\x80"},    // a cut-short sequence stays
    };
    for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}
