/*
 * GoQuote walks the text one UTF-8 sequence at a time, escaping a malformed byte alone and
 * decoding the rest to code points. Named escapes come first; then IsPrint's table lookup decides
 * between copying the original bytes and a hex escape.
 */
#include "internal/base/quote.h"

#include <algorithm>
#include <iterator>

#include "internal/base/utf8.h"

namespace larkpost::base {

namespace {

struct PrintRange {
    char32_t first;
    char32_t last;
};

// IsPrint binary-searches this, so ranges must stay ascending and disjoint, with both ends
// inclusive.
constexpr PrintRange kPrint[] = {
#include "internal/base/print_table.inc"
};

void appendHex(std::string& out, const char* prefix, char32_t v, int digits)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    // Highest digit first, zero-padded: v = 0x7F with 2 digits shifts by 4, then 0, giving "7f".
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

}  // namespace

bool IsPrint(char32_t c)
{
    // Finds the first range starting after c, so only its predecessor can contain c; at begin
    // there is none.
    const auto it = std::upper_bound(std::begin(kPrint), std::end(kPrint), c,
                                     [](char32_t v, const PrintRange& r) { return v < r.first; });
    return it != std::begin(kPrint) && c <= std::prev(it)->last;
}

std::string GoQuote(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const Utf8Step step = Utf8At(s, i);
        if (!step.valid) {
            // Byte by byte, as Go reads ill-formed text: each byte of a
            // broken sequence is shown, none is swallowed.
            appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        const char32_t r = Utf8CodePoint(s, i, step.len);
        switch (r) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (IsPrint(r)) {
                out.append(s.substr(i, step.len));
            } else if (r < 0x20 || r == 0x7F) {
                // Reached only by control characters without a named escape, such as 0x1B, giving
                // \x1b.
                appendHex(out, "\\x", r, 2);
            } else if (r < 0x10000) {
                appendHex(out, "\\u", r, 4);
            } else {
                appendHex(out, "\\U", r, 8);
            }
        }
        i += step.len;
    }
    out += '"';
    return out;
}

}  // namespace larkpost::base
