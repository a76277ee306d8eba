#include "internal/http/escape.h"

namespace larkpost::http {

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

void percentEncode(std::string& out, unsigned char c)
{
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            percentEncode(out, c);
        }
    }
    return out;
}

std::string PathEscape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
            out += static_cast<char>(c);
        } else {
            percentEncode(out, c);
        }
    }
    return out;
}

base::Result<std::string> IdSegment(std::string_view what, std::string_view id)
{
    if (id.empty() || id == "." || id == "..") {
        return base::Fail(base::ErrorKind::Invalid, "invalid " + std::string{what} + " \"" + std::string{id} +
                                                        "\": an id is never empty, \".\" or \"..\"");
    }
    return PathEscape(id);
}

std::string WithoutTrailingSlashes(std::string_view url)
{
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string{url};
}

}  // namespace larkpost::http
