#include "client/cashu/answer.h"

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
