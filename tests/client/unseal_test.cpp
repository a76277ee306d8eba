#include <gtest/gtest.h>

#include <sodium.h>

#include "client/mail_client.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/nip44.h"
#include "internal/seal/seal.h"

using namespace larkpost;

namespace {

constexpr const char* kMailboxNsec = "nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp";

// Seals a text to the mailbox key the way the service does.
std::string SealTo(const nostr::SecretKey& sealer, const std::string& mailbox_pub_hex, const std::string& plain)
{
    auto key = nostr::ConversationKey(sealer, mailbox_pub_hex);
    EXPECT_TRUE(key);
    std::vector<unsigned char> out(24 + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    randombytes_buf(out.data(), 24);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + 24, &clen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(seal::kLabel.data()), seal::kLabel.size(), nullptr, out.data(),
        key->data());
    std::string b64(sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), out.data(), out.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    return "v1:" + *nostr::PublicKeyHex(sealer) + ":" + b64;
}

class Unseal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sodium_init() >= 0, true);
        auto c = client::Client::New("http://127.0.0.1:9", kMailboxNsec);
        ASSERT_TRUE(c) << c.error().message();
        m_client = *c;
        m_pub = m_client->Key().PublicKeyHex();
    }
    std::shared_ptr<const client::Client> m_client;
    std::string m_pub;
    nostr::SecretKey m_sealer = nostr::SecretKey::Generate();
};

}  // namespace

TEST_F(Unseal, OpensHeaderAndBodyAndDropsTheSealedFields)
{
    client::Message m;
    m.ID = "m7";
    m.Size = 99;
    m.Sealed = SealTo(m_sealer, m_pub,
                      R"({"to":"a@x.test","MAIL_FROM":"ignored@x.test","mail_from":"env@site.example","From":"Site <n@site.example>",)"
                      R"("subject":"Code","auth":{"spf":"pass","dkim":["pass"],"aligned":true},"codes":["123456"]})");
    m.SealedBody = SealTo(m_sealer, m_pub, R"({"text":"Your code is 123456","links":[{"url":"https://site.example/v","action":true}]})");
    m.Subject = "stale";
    ASSERT_TRUE(m_client->Unseal(m));
    EXPECT_EQ(m.To, "a@x.test");
    EXPECT_EQ(m.MailFrom, "env@site.example");
    EXPECT_EQ(m.From, "Site <n@site.example>");
    EXPECT_EQ(m.Subject, "Code");
    EXPECT_EQ(m.Date, "");
    EXPECT_TRUE(m.Auth.Aligned);
    EXPECT_EQ(m.Codes, std::vector<std::string>{"123456"});
    EXPECT_TRUE(m.Warnings.empty());
    EXPECT_EQ(m.Text, "Your code is 123456");
    ASSERT_EQ(m.Links.size(), 1u);
    EXPECT_TRUE(m.Links[0].Action);
    EXPECT_EQ(m.Size, 99);
    std::string rendered = json::Encode(m);
    EXPECT_EQ(rendered.find("sealed"), std::string::npos);
    EXPECT_EQ(rendered.find("\"date\""), std::string::npos);
    EXPECT_NE(rendered.find("\"warnings\":[]"), std::string::npos);
}

TEST_F(Unseal, UnreadablePlaintextLeavesFieldsEmpty)
{
    client::Message m;
    m.ID = "m8";
    m.From = "old";
    m.Codes = {"1"};
    m.Sealed = SealTo(m_sealer, m_pub, "not json");
    ASSERT_TRUE(m_client->Unseal(m));
    EXPECT_EQ(m.From, "");
    EXPECT_TRUE(m.Codes.empty());
    EXPECT_TRUE(m.Sealed.empty());
}

TEST_F(Unseal, FailuresNameTheMessage)
{
    auto other = nostr::SecretKey::Generate();
    auto other_pub = *nostr::PublicKeyHex(other);
    struct Case {
        std::string sealed;
        bool in_body;
        std::string want_prefix;
    };
    const Case cases[] = {
        {"v2:abc", false, "decrypt message m9: seal: malformed ciphertext"},
        {"v1:" + std::string(63, 'a') + ":AAAA", true, "decrypt message m9: seal: malformed ciphertext"},
        // Sealed to another mailbox: the cipher refuses it.
        {SealTo(m_sealer, other_pub, "{}"), false, "decrypt message m9: seal: "},
    };
    for (const auto& c : cases) {
        client::Message m;
        m.ID = "m9";
        m.From = "kept";
        (c.in_body ? m.SealedBody : m.Sealed) = c.sealed;
        auto st = m_client->Unseal(m);
        ASSERT_FALSE(st) << c.sealed;
        EXPECT_EQ(st.error().message().rfind(c.want_prefix, 0), 0u) << st.error().message();
        EXPECT_EQ(m.From, "kept");
    }
}

TEST_F(Unseal, DamagedTextInsideASealStillOpens)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string raw;  // as sent, between the quotes
        std::string want;
    };
    const Case cases[] = {
        {R"(\udc00)", R},
        {R"(\ud800)", R},
        {"\xff", R},
        {"\xE2\x82", R},
        {"\xC0\xAF", R + R},
        {"\xED\xA0\x80", R + R + R},
    };
    for (const auto& c : cases) {
        const std::string v = "v" + c.raw + "v";
        client::Message m;
        m.ID = "m10";
        m.Sealed = SealTo(m_sealer, m_pub,
                          R"({"from":")" + v + R"(","subject":")" + v + R"(","codes":["1)" + c.raw +
                              R"(","2"],"warnings":[")" + v + R"("],"auth":{"spf":"pass"}})");
        m.SealedBody = SealTo(m_sealer, m_pub, R"({"text":")" + v + R"(","links":[{"url":"https://x.test/)" + c.raw + R"("}]})");
        ASSERT_TRUE(m_client->Unseal(m)) << c.raw;
        const std::string want = "v" + c.want + "v";
        EXPECT_EQ(m.From, want) << c.raw;
        EXPECT_EQ(m.Subject, want) << c.raw;
        EXPECT_EQ(m.Codes, (std::vector<std::string>{"1" + c.want, "2"})) << c.raw;
        EXPECT_EQ(m.Warnings, std::vector<std::string>{want}) << c.raw;
        EXPECT_EQ(m.Auth.SPF, "pass") << c.raw;
        EXPECT_EQ(m.Text, want) << c.raw;
        ASSERT_EQ(m.Links.size(), 1u) << c.raw;
        EXPECT_EQ(m.Links[0].URL, "https://x.test/" + c.want) << c.raw;
    }
}
