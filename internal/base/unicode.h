// Unicode-aware text helpers for settings a person types (a mailbox name may
// be written in any script).
#pragma once

#include <string>
#include <string_view>

namespace larkpost::base {

// The Unicode simple lower-case mapping of one code point: one code point to
// one, with no dependence on language ("İ" gives "i", "Σ" always "σ").
char32_t SimpleLower(char32_t c);

// Lower-cases UTF-8 text code point by code point with SimpleLower. An
// ill-formed UTF-8 sequence becomes one U+FFFD per maximal subpart.
std::string ToLower(std::string_view utf8);

// Removes Unicode white space (the White_Space property: the ASCII blanks,
// NEL, no-break space, the other space separators, the line and paragraph
// separators) from both ends of UTF-8 text.
std::string TrimUnicodeSpace(std::string_view utf8);

}  // namespace larkpost::base
