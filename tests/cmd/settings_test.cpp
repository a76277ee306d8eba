// The settings as both executables read them: one trimming rule, blanks as
// unset, the defaults in the configuration directory.
#include "cmd/common/settings.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "client/mail_client.h"

#include "internal/nostr/keys.h"
#include "internal/nostr/nip19.h"

using namespace larkpost;

namespace {

// Sets (or, with nullopt, unsets) one variable for the scope, then puts the
// old value back.
class ScopedEnv {
public:
    // An empty string and nullopt differ here: the first sets the variable to nothing, the second
    // removes it. The environment belongs to the whole process, so the change is visible to all
    // code that runs within the scope.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name{name}
    {
        // The old value is copied at once, because the pointer from getenv may stop being valid
        // when the variable is changed.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        // A variable that was unset before is removed again, not left behind as an empty one.
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    // A copy would put the old value back a second time, at a moment when another scope may have
    // set the variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

// The 64 hex digits of a 32-byte secret key. The expected address is derived from it in the test,
// so no npub has to be kept in step.
constexpr const char* kSecretHex = "0000000000000000000000000000000000000000000000000000000000000003";

// Keeps an unset variable and an empty one apart in failure messages: (unset) against "".
std::string label(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "(unset)"; }

}  // namespace

TEST(WalletSettings, TrimmedWithBlanksAsUnset)
{
    struct Case {
        std::optional<std::string> mint;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, client::wallet::kDefaultMint},
        {"", client::wallet::kDefaultMint},
        {" \t\n ", client::wallet::kDefaultMint},
        {"  https://mint.test/Bitcoin  ", "https://mint.test/Bitcoin"},
        {"https://mint.test///", "https://mint.test"},
        {"\thttp://127.0.0.1:3338/ \n", "http://127.0.0.1:3338"},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each row starts from the original environment.
        ScopedEnv env{"LARKPOST_MINT", c.mint};
        EXPECT_EQ(common::ReadSettings().Wallet.Mint, c.want) << label(c.mint);
    }

    {
        // A blank path counts as unset and falls back to the default, which is built from HOME;
        // that is why HOME is pinned as well.
        ScopedEnv file{"LARKPOST_WALLET_FILE", "   "};
        ScopedEnv home{"HOME", "/home/agent"};
        EXPECT_EQ(common::ReadSettings().Wallet.File, "/home/agent/.config/larkpost/wallet.json");
    }
    {
        ScopedEnv file{"LARKPOST_WALLET_FILE", " /srv/agent/w.json\n"};
        EXPECT_EQ(common::ReadSettings().Wallet.File, "/srv/agent/w.json");
    }
    {
        ScopedEnv zap{"LARKPOST_ZAPDOCK_URL", "  "};
        EXPECT_EQ(common::ReadSettings().Wallet.ZapdockURL, client::wallet::kDefaultZapdockURL);
    }
}

// The key file and the wallet file sit in one directory under the home
// directory, relative to the working directory when there is no home.
TEST(Settings, DefaultFilesInTheConfigurationDirectory)
{
    // Both file variables are removed so that a value in the tester's own environment cannot hide
    // the defaults.
    ScopedEnv key{"LARKPOST_KEY_FILE", std::nullopt};
    ScopedEnv file{"LARKPOST_WALLET_FILE", std::nullopt};
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/home/agent", "/home/agent/.config/larkpost"},
        {std::nullopt, ".config/larkpost"},
        {"", ".config/larkpost"},
    };
    for (const auto& [home_value, dir] : cases) {
        ScopedEnv home{"HOME", home_value};
        const common::Settings s = common::ReadSettings();
        EXPECT_EQ(s.ConfigDir, dir) << label(home_value);
        EXPECT_EQ(s.KeyFile, dir + "/nsec") << label(home_value);
        EXPECT_EQ(s.Wallet.File, dir + "/wallet.json") << label(home_value);
        // The wallet settings can also be read alone from a given directory, and must then name
        // the same file as the full read.
        EXPECT_EQ(common::ReadWalletSettings(s.ConfigDir).File, s.Wallet.File) << label(home_value);
    }
}

// Every other setting follows the same rule; automatic payment alone is
// switched off by the exact text "0", as documented.
TEST(Settings, OneRuleForEveryValue)
{
    struct Case {
        const char* name;
        // A pointer to member lets one loop check five different settings.
        std::string common::Settings::*field;
        std::string fallback;
    };
    // The key file's fallback is worked out while the table is built, from the HOME of that
    // moment. The loop must therefore not change HOME.
    const Case cases[] = {
        {"LARKPOST_URL", &common::Settings::URL, client::kDefaultBaseURL},
        {"LARKPOST_NSEC", &common::Settings::Nsec, ""},
        {"LARKPOST_NAME", &common::Settings::Name, ""},
        {"LARKPOST_POW_KERNEL", &common::Settings::PowKernel, ""},
        {"LARKPOST_KEY_FILE", &common::Settings::KeyFile, common::ReadSettings().ConfigDir + "/nsec"},
    };
    for (const auto& c : cases) {
        for (const std::optional<std::string>& blank : {std::optional<std::string>{}, std::optional<std::string>{" \t\n"}}) {
            ScopedEnv env{c.name, blank};
            EXPECT_EQ(common::ReadSettings().*c.field, c.fallback) << c.name << "=" << label(blank);
        }
        // The scopes of the blank values have ended by now, so this one saves and later restores
        // the original value.
        ScopedEnv env{c.name, "  value\n"};
        EXPECT_EQ(common::ReadSettings().*c.field, "value") << c.name;
    }

    // No trimming here, unlike the other settings: " 0" and "0\n" are not the exact text and leave
    // payment on, as does "no".
    const std::pair<std::optional<std::string>, bool> autopay[] = {
        {std::nullopt, true},
        {"", true},
        {"1", true},
        {"0", false},
        {" 0", true},
        {"0\n", true},
        {"no", true},
    };
    for (const auto& [value, on] : autopay) {
        ScopedEnv env{"LARKPOST_AUTOPAY", value};
        EXPECT_EQ(common::ReadSettings().Wallet.AutoPay, on) << label(value);
    }
}

// The Lightning address as the program shows it: the setting read, then the
// host of its URL, port included, or the default service's host.
TEST(WalletSettings, LightningAddressFromTheSetting)
{
    auto sk = nostr::SecretKey::FromHex(kSecretHex);
    ASSERT_TRUE(sk);
    auto key = nostr::Keypair::FromSecret(std::move(*sk));
    ASSERT_TRUE(key);
    const std::string npub = nostr::EncodeNpub(key->PublicKey());
    const std::string config_dir = common::ReadSettings().ConfigDir;
    // The service gets a function and not a value. It is built once, before the loop changes the
    // variable, so the rows pass only if the address is worked out from a new read each time. The
    // directory is captured by value, so the function does not depend on the local variable.
    const client::wallet::Service service{*key, [config_dir] { return common::ReadWalletSettings(config_dir); }};
    // A setting that does not parse as a URL with a host gives the default host: "pay.test" lacks
    // a scheme, and "port" is not a number.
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
        EXPECT_EQ(service.Address(), npub + "@" + host) << label(setting);
    }
}

TEST(Settings, ApprovalTimeoutIsWholeSecondsWithinAnHour)
{
    struct Case {
        std::string text;
        // Zero can mark a refusal because it lies outside the accepted range itself.
        int64_t seconds;  // 0: refused
    };
    // Empty text gives the default of 300. Both ends of the range are tried from either side: 1
    // and 3600 pass, 0 and 3601 do not.
    const Case cases[] = {
        {"", 300}, {"1", 1}, {"90", 90}, {"3600", 3600}, {"0", 0}, {"3601", 0}, {"-5", 0}, {"1.5", 0}, {"5m", 0}, {"99999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = common::ParseApprovalTimeout(c.text);
        if (c.seconds == 0) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "LARKPOST_APPROVAL_TIMEOUT must be a whole number of seconds from 1 to 3600");
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->count(), c.seconds);
        }
    }
    // Reading only trims and keeps the text; turning it into seconds is a separate call, which is
    // where a bad value is reported.
    ScopedEnv set{"LARKPOST_APPROVAL_TIMEOUT", " 45 "};
    EXPECT_EQ(common::ReadSettings().ApprovalTimeout, "45");
}
