#include "internal/http/excerpt.h"

namespace larkpost::http {

std::string Excerpt(std::string_view text, size_t max)
{
    if (text.size() <= max) return std::string{text};
    size_t cut = max;
    // Back up over continuation bytes to the start of the sequence the cut
    // falls in; at most three, so a body that is not UTF-8 loses little.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    std::string out{text.substr(0, cut)};
    out += "... [" + std::to_string(text.size() - cut) + " more bytes cut]";
    return out;
}

}  // namespace larkpost::http
