#include "client/mail_client.h"

#include <algorithm>

#include "internal/base/unicode.h"

namespace larkpost::client {

namespace {

bool Contains(std::string_view text, std::string_view filter)
{
    if (filter.empty()) return true;
    return base::ToLower(text).find(base::ToLower(filter)) != std::string::npos;
}

}  // namespace

bool Filter::Match(const client::Message& m) const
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
                                          "service lists only the newest " +
                     std::to_string(kWaitPageLimit) +
                     ": older messages after the cursor cannot be reached. To reach them, delete messages no longer "
                     "needed (list_emails shows the newest) and call again with the same 'after' cursor; to wait only for "
                     "mail newer than these, call again with 'after' = \"" +
                     newest + "\""};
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
        wait = std::clamp<int64_t>(wait, 1, kMaxPollWaitSeconds);
        // The service has no paging but "after": the largest page sees the
        // most of what came in since the cursor.
        auto list = Messages(ctx, after, kWaitPageLimit, wait);
        if (!list) return tl::unexpected(list.error());
        // Oldest first: the list comes newest first.
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if (filter.Match(*it)) return Message(ctx, it->ID, /*html=*/false);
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
