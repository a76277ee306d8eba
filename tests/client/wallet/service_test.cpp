#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "client/wallet/service.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/nip19.h"

using namespace larkpost;

namespace {

constexpr const char* kSecretHex = "0000000000000000000000000000000000000000000000000000000000000003";

nostr::Keypair TestKey()
{
    auto sk = nostr::SecretKey::FromHex(kSecretHex);
    EXPECT_TRUE(sk);
    auto pair = nostr::Keypair::FromSecret(std::move(*sk));
    EXPECT_TRUE(pair);
    return std::move(*pair);
}

// A service whose settings are the defaults but for the fields set here.
client::wallet::Service ServiceWith(client::wallet::Settings settings)
{
    return client::wallet::Service{TestKey(), [settings] { return settings; }};
}

}  // namespace

TEST(WalletSettings, LightningAddressKeepsThePortOrFallsBackToTheDefaultHost)
{
    const nostr::Keypair key = TestKey();
    const std::string npub = nostr::EncodeNpub(key.PublicKey());
    // The settings as the program hands them over: trimmed, defaults
    // applied, trailing slashes removed.
    const std::pair<std::string, std::string> cases[] = {
        {client::wallet::kDefaultZapdockURL, "zapdock.example"},
        {"http://127.0.0.1:4321", "127.0.0.1:4321"},
        {"https://pay.test", "pay.test"},
        {"pay.test", "zapdock.example"},
        {"http://pay.test:port", "zapdock.example"},
    };
    for (const auto& [url, host] : cases) {
        const auto service = ServiceWith({.File = "", .Mint = "", .ZapdockURL = url});
        EXPECT_EQ(service.Address(), npub + "@" + host) << url;
    }
}

// Settings are read at each use: the reader is asked again by every call.
TEST(WalletSettings, ReadAtEachUse)
{
    std::string url = "https://first.test";
    client::wallet::Service service{TestKey(), [&url] { return client::wallet::Settings{.ZapdockURL = url}; }};
    EXPECT_TRUE(service.Address().ends_with("@first.test"));
    url = "https://second.test";
    EXPECT_TRUE(service.Address().ends_with("@second.test"));
}

TEST(WalletSettings, OpenWithoutAFileIsNotSetUp)
{
    char tmpl[] = "/tmp/larkpost-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const auto service = ServiceWith({.File = dir + "/wallet.json",
                                      .Mint = client::wallet::kDefaultMint,
                                      .ZapdockURL = client::wallet::kDefaultZapdockURL});
    auto w = service.Open();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), cashu::wallet::kNotSetUp);
    EXPECT_TRUE(w.error().Is(base::ErrorKind::NotFound));
    // Balance and payments answer the same, before any request.
    const base::Ctx ctx = base::Context::Background();
    auto status = service.Balance(ctx);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), cashu::wallet::kNotSetUp);
    auto paid = service.PayInvoice(ctx, "lnbc1", {.by_principal = true});
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error().message(), cashu::wallet::kNotSetUp);
    auto exact = service.PayExact(ctx, "lnbc1", 21, {});
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().message(), cashu::wallet::kNotSetUp);
    // Nothing was made beside the missing file, not even a lock file.
    EXPECT_EQ(::rmdir(tmpl), 0);
}
