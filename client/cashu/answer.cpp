#include "client/cashu/answer.h"

#include <utility>

namespace larkpost::cashu {

base::Result<Answer> Exchange(const http::Client& client, const base::Ctx& ctx, const http::Request& req)
{
    auto resp = client.Do(ctx, req);
    if (resp) return Answer{resp->status, std::move(resp->body)};
    base::Error& err = resp.error();
    // Over the answer cap: the HTTP layer stopped reading and hands over the
    // status and what it read, which is what we go on with.
    if (err.kind() == base::ErrorKind::Decode && err.status != 0) return Answer{err.status, std::move(err.body)};
    return tl::unexpected(std::move(err));
}

}  // namespace larkpost::cashu
