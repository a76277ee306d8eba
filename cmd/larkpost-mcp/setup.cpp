#include "cmd/larkpost-mcp/setup.h"

#include <algorithm>
#include <cstdlib>

#include "client/key.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace larkpost::cmd {

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
}

}  // namespace

base::Result<Setup> setup()
{
    const std::string url = Env("LARKPOST_URL");
    auto key = client::LoadKey(Env("LARKPOST_KEY_FILE"), /*generate=*/true);
    if (!key) return tl::unexpected(key.error());
    const std::string base = url.empty() ? client::kDefaultBaseURL : url;
    auto c = client::Client::New(base, key->key);
    std::fill(key->key.begin(), key->key.end(), '\0');
    if (!c) return tl::unexpected(c.error());

    Setup out;
    if (key->generated) {
        out.notice = "larkpost: generated a new key (" + (*c)->Npub() + "). Back it up: losing it loses the mailbox.";
    }
    std::string name = base::ToLower(base::TrimUnicodeSpace(Env("LARKPOST_NAME")));
    out.state = std::make_shared<srv>();
    out.state->c = std::move(*c);
    out.state->name = std::move(name);
    return out;
}

}  // namespace larkpost::cmd
