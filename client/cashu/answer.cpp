#include "client/cashu/answer.h"

#include <algorithm>
#include <utility>

namespace larkpost::cashu {

base::Result<Answer> Exchange(const http::Client& client, const base::Ctx& ctx, const http::Request& req)
{
    auto resp = client.Do(ctx, req);
    if (resp) return Answer{resp->status, std::move(resp->body)};
    // Over the answer cap: the HTTP layer stopped reading and hands over the
    // status and what it read, which is what we go on with.
    if (const http::TooLarge* over = resp.error().Payload<http::TooLarge>()) return Answer{over->status, over->body};
    return tl::unexpected(std::move(resp.error()));
}

}  // namespace larkpost::cashu

namespace larkpost::cashu {

namespace {

constexpr size_t kHexRun = 24;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string Quotable(std::string_view text, size_t max)
{
    // Printable ASCII, white space folded, before hex runs are looked for, so
    // that no byte the run test skipped can split one.
    std::string flat;
    flat.reserve(std::min(text.size(), size_t{4} * max + kHexRun));
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!flat.empty() && flat.back() != ' ') flat.push_back(' ');
        } else {
            flat.push_back(c > 0x20 && c < 0x7f ? ch : '?');
        }
    }
    std::string out;
    for (size_t i = 0; i < flat.size();) {
        size_t j = i;
        while (j < flat.size() && isHex(flat[j])) ++j;
        if (j - i >= kHexRun) {
            out += "[hex]";
        } else {
            out.append(flat, i, j - i);
        }
        if (j == i) out.push_back(flat[j++]);
        i = j;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.size() > max) {
        out.resize(max);
        out += "...";
    }
    return out;
}

}  // namespace larkpost::cashu
