#include "client/client.h"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace larkpost::client {

namespace {

// Unicode case tables come from the C.UTF-8 locale, which glibc carries built
// in; the process locale is never touched.
char32_t LowerRune(char32_t cp)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return cp < 0x80 && cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}

// Lower-cases UTF-8 text code point by code point (simple case mapping);
// bytes that are not valid UTF-8 are kept as they are.
std::string Lower(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        }
        int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1 || i + static_cast<size_t>(len) > s.size()) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        char32_t cp = c & (0xFF >> (len + 1));
        bool valid = true;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!valid) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        char32_t low = LowerRune(cp);
        // Re-encode.
        if (low < 0x80) {
            out += static_cast<char>(low);
        } else if (low < 0x800) {
            out += static_cast<char>(0xC0 | (low >> 6));
            out += static_cast<char>(0x80 | (low & 0x3F));
        } else if (low < 0x10000) {
            out += static_cast<char>(0xE0 | (low >> 12));
            out += static_cast<char>(0x80 | ((low >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (low & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (low >> 18));
            out += static_cast<char>(0x80 | ((low >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((low >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (low & 0x3F));
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

bool Contains(std::string_view text, std::string_view filter)
{
    if (filter.empty()) return true;
    return Lower(text).find(Lower(filter)) != std::string::npos;
}

}  // namespace

bool Filter::match(const client::Message& m) const
{
    return Contains(m.From + " " + m.MailFrom, From) && Contains(m.To, To) && Contains(m.Subject, Subject) &&
           (!NeedCode || !m.Codes.empty());
}

Result<std::string> Client::Cursor(const Ctx& ctx) const
{
    auto list = Messages(ctx, "", /*limit=*/1, /*wait=*/0);
    if (!list) return tl::unexpected(list.error());
    if (!list->empty()) return list->front().ID;
    return std::string("beginning");
}

Error ErrWaitOutOfReach(size_t listed, const std::string& newest)
{
    return Error{ErrorKind::Generic,
                 std::to_string(listed) + " messages newer than the cursor came in and none of them matched, but the "
                 "service lists only the newest " + std::to_string(kWaitPageLimit) +
                 ": older messages after the cursor cannot be reached. To reach them, delete messages no longer "
                 "needed (list_emails shows the newest) and call again with the same 'after' cursor; to wait only for "
                 "mail newer than these, call again with 'after' = \"" + newest + "\""};
}

Result<client::Message> Client::WaitFor(const Ctx& ctx, const std::string& after_in, std::chrono::nanoseconds limit,
                                        const Filter& filter) const
{
    std::string after = after_in;
    if (after.empty()) {
        auto cursor = Cursor(ctx);
        if (!cursor) return tl::unexpected(cursor.error());
        after = *cursor;
    }
    if (after == "beginning") after.clear();

    const auto deadline = base::Clock::now() + limit;
    for (;;) {
        const auto started = base::Clock::now();
        auto left = deadline - started;
        if (left <= base::Clock::duration::zero()) break;
        int64_t wait = std::chrono::duration_cast<std::chrono::seconds>(left).count();
        wait = std::clamp<int64_t>(wait, 1, 110);
        // The service has no paging but "after": the largest page sees the
        // most of what came in since the cursor.
        auto list = Messages(ctx, after, kWaitPageLimit, wait);
        if (!list) return tl::unexpected(list.error());
        // Oldest first: the list comes newest first.
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if (filter.match(*it)) return Message(ctx, it->ID, /*html=*/false);
        }
        // A full page may hide older messages that a later poll, starting
        // after the newest, would never show: passing over them in silence
        // would leave the agent waiting for a code that already came.
        if (list->size() >= static_cast<size_t>(kWaitPageLimit)) {
            return tl::unexpected(ErrWaitOutOfReach(list->size(), list->front().ID));
        }
        if (!list->empty()) after = list->front().ID;
        // A service that ignores "wait" answers at once; without a pause of
        // our own it would be polled back to back until the deadline.
        const auto next = std::min(started + kMinPollInterval, deadline);
        if (const auto now = base::Clock::now(); now < next && !ctx->SleepFor(next - now)) {
            return tl::unexpected(ctx->Err());
        }
    }
    return tl::unexpected(ErrWaitTimeout());
}

}  // namespace larkpost::client
