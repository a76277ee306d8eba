#pragma once

#include <string>
#include <string_view>

namespace larkpost::base {

// s without the white space (space, tab, CR, LF, VT, FF) at both ends; a
// view into s, for text too large to copy lightly.
inline std::string_view TrimSpaceView(std::string_view s)
{
    constexpr std::string_view ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Removes white space (space, tab, CR, LF, VT, FF) from both ends.
inline std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

}  // namespace larkpost::base
