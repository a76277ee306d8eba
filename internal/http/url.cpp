#include "internal/http/url.h"

namespace larkpost::http {

namespace {

bool isSchemeChar(char c, bool first)
{
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A port after the host: digits only, possibly none ("host:" is allowed).
bool validPort(std::string_view host)
{
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return true;
    for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::string URLHost(std::string_view text)
{
    // scheme ":" "//" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
    size_t i = 0;
    while (i < text.size() && isSchemeChar(text[i], i == 0)) ++i;
    if (i == 0 || i >= text.size() || text[i] != ':') return "";
    std::string_view rest = text.substr(i + 1);
    if (!rest.starts_with("//")) return "";
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!validPort(authority)) return "";
    return std::string{authority};
}

}  // namespace larkpost::http
