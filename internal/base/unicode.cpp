#include "internal/base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace larkpost::base {

namespace {

struct LowerRange {
    char32_t first;
    char32_t last;
    int32_t stride;
    int32_t delta;
};

constexpr LowerRange kLower[] = {
#include "internal/base/lower_table.inc"
};

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;
    size_t len;
};

// One code point from the front of s (not empty). Overlong forms, surrogates
// and values above U+10FFFF are invalid; an invalid byte decodes alone, as
// U+FFFD.
Decoded decode(std::string_view s)
{
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    if (s.size() < len) return {kReplacement, 1};
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {kReplacement, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
    return {cp, len};
}

void encode(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isSpace(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

char32_t SimpleLower(char32_t c)
{
    // The first range that ends at or after c is the only one that can hold it.
    const auto* r = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                                     [](const LowerRange& range, char32_t v) { return range.last < v; });
    if (r == std::end(kLower) || c < r->first || (c - r->first) % static_cast<char32_t>(r->stride) != 0) return c;
    return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
}

std::string ToLower(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const Decoded d = decode(utf8);
        encode(SimpleLower(d.cp), out);
        utf8.remove_prefix(d.len);
    }
    return out;
}

std::string TrimUnicodeSpace(std::string_view utf8)
{
    while (!utf8.empty()) {
        const Decoded d = decode(utf8);
        if (!isSpace(d.cp)) break;
        utf8.remove_prefix(d.len);
    }
    // Backwards: find where the last code point starts (at most 4 bytes
    // back, past continuation bytes) and drop it while it is a space.
    while (!utf8.empty()) {
        size_t start = utf8.size() - 1;
        while (start > 0 && utf8.size() - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        const Decoded d = decode(utf8.substr(start));
        if (d.len != utf8.size() - start || !isSpace(d.cp)) break;
        utf8.remove_suffix(d.len);
    }
    return std::string(utf8);
}

}  // namespace larkpost::base
