/*
 * Escapes strings byte by byte for URLs, by one rule for query values and another for path
 * segments; IdSegment adds a check on ids before the path rule.
 */
#include "client/client.h"

namespace larkpost::client {

namespace {

bool Unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

void PercentEncode(std::string& out, unsigned char c)
{
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    // Unsigned c keeps both indexes within 0 to 15: byte 0xC3 gives "%C3".
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

std::string QueryEscape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (Unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // A literal '+' becomes "%2B", so it stays distinct from a space.
            out += '+';
        } else {
            PercentEncode(out, c);
        }
    }
    return out;
}

std::string PathEscape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // '/' is not in this set: "a/b" becomes "a%2Fb", still one segment.
        if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
            out += static_cast<char>(c);
        } else {
            PercentEncode(out, c);
        }
    }
    return out;
}

Result<std::string> IdSegment(std::string_view what, const std::string& id)
{
    // Escaping leaves dots unchanged, so "." and ".." would still act as relative path segments.
    if (id.empty() || id == "." || id == "..") {
        return base::Fail(ErrorKind::Invalid, "invalid " + std::string{what} + " \"" + id + "\": an id is never empty, \".\" or \"..\"");
    }
    return PathEscape(id);
}

}  // namespace larkpost::client
