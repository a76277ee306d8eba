#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "client/client.h"
#include "client/wallet.h"

using namespace larkpost;

namespace {

// Sets (or, with nullopt, unsets) one variable for the scope, then puts the
// old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name{name}
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

constexpr const char* kSecretHex = "0000000000000000000000000000000000000000000000000000000000000003";

}  // namespace

TEST(WalletSettings, TrimmedWithBlanksAsUnset)
{
    struct Case {
        std::optional<std::string> mint;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, client::kDefaultMint},
        {"", client::kDefaultMint},
        {" \t\n ", client::kDefaultMint},
        {"  https://mint.test/Bitcoin  ", "https://mint.test/Bitcoin"},
        {"https://mint.test///", "https://mint.test"},
        {"\thttp://127.0.0.1:3338/ \n", "http://127.0.0.1:3338"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{"LARKPOST_MINT", c.mint};
        EXPECT_EQ(client::WalletMint(), c.want) << (c.mint ? *c.mint : "(unset)");
    }

    {
        ScopedEnv file{"LARKPOST_WALLET_FILE", "   "};
        ScopedEnv home{"HOME", "/home/agent"};
        EXPECT_EQ(client::WalletFile(), "/home/agent/.config/larkpost/wallet.json");
    }
    {
        ScopedEnv file{"LARKPOST_WALLET_FILE", " /srv/agent/w.json\n"};
        EXPECT_EQ(client::WalletFile(), "/srv/agent/w.json");
    }
    {
        ScopedEnv zap{"LARKPOST_ZAPDOCK_URL", "  "};
        EXPECT_EQ(client::ZapdockURL(), client::kDefaultZapdockURL);
    }
}

TEST(WalletSettings, URLHostAsWritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://zapdock.example", "zapdock.example"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"http://127.0.0.1:8080/api/v2?x=1#f", "127.0.0.1:8080"},
        {"https://Pay.Example.ORG/", "Pay.Example.ORG"},
        {"https://user:pw@zap.test:443/x", "zap.test:443"},
        {"http://[::1]:9000/", "[::1]:9000"},
        {"http://host:/", "host:"},
        // No scheme, so no host part.
        {"zapdock.example", ""},
        {"localhost:8080", ""},
        {"//zap.test", ""},
        {"", ""},
        // Not a URL: a port that is not a number.
        {"http://zap.test:abc", ""},
        {"1http://zap.test", ""},
        // A scheme without "//" has an opaque part, no host.
        {"mailto:pay@zap.test", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(client::URLHost(url), want) << url;
}

TEST(WalletSettings, LightningAddressKeepsThePortOrFallsBackToTheDefaultHost)
{
    auto c = client::Client::New("http://127.0.0.1:9", kSecretHex);
    ASSERT_TRUE(c) << c.error().message();
    const std::string npub = (*c)->Npub();
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "zapdock.example"},
        {"   ", "zapdock.example"},
        {"http://127.0.0.1:4321/", "127.0.0.1:4321"},
        {" https://pay.test ", "pay.test"},
        {"pay.test", "zapdock.example"},
        {"http://pay.test:port", "zapdock.example"},
    };
    for (const auto& [setting, host] : cases) {
        ScopedEnv env{"LARKPOST_ZAPDOCK_URL", setting};
        EXPECT_EQ((*c)->ZapdockAddress(), npub + "@" + host) << (setting ? *setting : "(unset)");
    }
}

TEST(WalletSettings, OpenWithoutAFileIsNotSetUp)
{
    char tmpl[] = "/tmp/larkpost-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ScopedEnv file{"LARKPOST_WALLET_FILE", dir + "/wallet.json"};
    auto c = client::Client::New("http://127.0.0.1:9", kSecretHex);
    ASSERT_TRUE(c);
    auto w = (*c)->OpenWallet();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), cashu::wallet::kNotSetUp);
    EXPECT_TRUE(w.error().Is(base::ErrorKind::NotFound));
    // Balance and payments answer the same, before any request.
    const base::Ctx ctx = base::Context::Background();
    auto status = (*c)->WalletBalance(ctx);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), cashu::wallet::kNotSetUp);
    auto paid = (*c)->PayInvoice(ctx, "lnbc1");
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error().message(), cashu::wallet::kNotSetUp);
    ::rmdir(tmpl);
}
