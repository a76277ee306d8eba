#pragma once

#include <cstddef>
#include <string_view>

namespace larkpost::base {

// One step of a UTF-8 decoder over s at offset i (i < s.size()).
struct Utf8Step {
    size_t len;  // bytes taken: the whole sequence, or the ill-formed part
    bool valid;
};

// Reads the sequence that starts at s[i]. A well-formed one (Unicode Table
// 3-7: no overlong forms, no encoded surrogates, nothing above U+10FFFF)
// gives its length. Otherwise the step covers the maximal subpart: the
// longest prefix that could still begin a well-formed sequence, at least one
// byte. Replacing each such step with one U+FFFD is the practice of Unicode
// chapter 3 and of the WHATWG decoder, so every reader agrees on how many
// replacement characters a damaged text holds.
inline Utf8Step Utf8At(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) return {1, true};
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // below: overlong
        if (lead == 0xED) hi = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;  // below: overlong
        if (lead == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
    } else {
        return {1, false};  // a continuation byte, C0, C1 or F5..FF
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false};
        const unsigned char c = b(i + k);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {k, false};
    }
    return {k, true};
}

// The code point of the well-formed sequence of len bytes at s[i], as
// Utf8At measured it.
inline char32_t Utf8CodePoint(std::string_view s, size_t i, size_t len)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    if (len == 1) return lead;
    char32_t cp = lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace larkpost::base
