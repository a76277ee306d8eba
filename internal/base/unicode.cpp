#include "internal/base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/base/utf8.h"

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

// One code point from the front of s (not empty). An ill-formed sequence
// reads as one U+FFFD per maximal subpart, as the JSON reader repairs text.
Decoded decode(std::string_view s)
{
    const Utf8Step step = Utf8At(s, 0);
    if (!step.valid) return {kReplacement, step.len};
    return {Utf8CodePoint(s, 0, step.len), step.len};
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
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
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
