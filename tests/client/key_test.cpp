#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "client/mail_client.h"
#include "client/key.h"

using namespace larkpost;
namespace fs = std::filesystem;

namespace {

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/larkpost-key-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        fs::remove_all(m_dir);
    }
    std::string Read(const fs::path& p)
    {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path m_dir;
};

}  // namespace

TEST_F(KeyFile, CreatedOnceThenRead)
{
    const fs::path path = m_dir / "a" / "b" / "nsec";
    auto first = client::LoadKey(/*nsec=*/"", path.string(), /*generate=*/true);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->generated);
    EXPECT_EQ(Read(path), first->key + "\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Nothing but the key file is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);

    auto second = client::LoadKey(/*nsec=*/"", path.string(), /*generate=*/true);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->generated);
    EXPECT_EQ(second->key, first->key);
    EXPECT_TRUE(client::Client::New("http://x", second->key));
}

TEST_F(KeyFile, MissingWithoutGenerateCreatesNothing)
{
    const fs::path path = m_dir / "none" / "nsec";
    auto r = client::LoadKey(/*nsec=*/"", path.string(), /*generate=*/false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no key: set LARKPOST_NSEC or write an nsec to " + path.string() +
                                       " (larkpost keygen -o " + path.string() + ")");
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(KeyFile, EnvironmentAndTrimming)
{
    const fs::path path = m_dir / "nsec";
    std::ofstream(path) << "  \t0011223344556677889900112233445566778899001122334455667788990011\r\n";
    auto r = client::LoadKey("  \n", path.string(), true);  // blanks only: unset
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "0011223344556677889900112233445566778899001122334455667788990011");
    r = client::LoadKey(" nsec1from-env ", path.string(), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "nsec1from-env");
    EXPECT_FALSE(r->generated);
}

TEST_F(KeyFile, OnlyASmallRegularFileIsRead)
{
    const std::string nsec = "nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp";
    const fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path full = m_dir / "full";
    std::ofstream(full) << nsec << std::string(4096 - nsec.size(), '\n');
    const fs::path over = m_dir / "over";
    std::ofstream(over) << nsec << std::string(4097 - nsec.size(), '\n');
    const fs::path link = m_dir / "link";
    fs::create_symlink(full, link);

    const auto noKey = [](const std::string& p) {
        return "no key: set LARKPOST_NSEC or write an nsec to " + p + " (larkpost keygen -o " + p + ")";
    };
    struct Case {
        std::string path;
        std::string want_error;  // empty: the key loads
    };
    const Case cases[] = {
        {fifo.string(), noKey(fifo.string())},  // no writer: would block for ever
        {"/dev/zero", noKey("/dev/zero")},      // endless
        {m_dir.string(), noKey(m_dir.string())},
        {full.string(), ""},
        {link.string(), ""},  // a link to a regular file is fine
        {over.string(), "key file " + over.string() + " is larger than 4096 bytes; it should hold only the key"},
    };
    for (const auto& c : cases) {
        auto r = client::LoadKey(/*nsec=*/"", c.path, /*generate=*/true);
        if (c.want_error.empty()) {
            ASSERT_TRUE(r) << c.path << ": " << r.error().message();
            EXPECT_EQ(r->key, nsec);
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message(), c.want_error);
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(ClientNew, KeyFormsAndBase)
{
    struct Case {
        std::string key;
        std::string want_error_prefix;  // empty: accepted
    };
    const Case cases[] = {
        {"nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp", ""},
        {" 7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a\n", ""},
        {"7F7FF03D123792D6AC594BFA67BF6D0C0AB55B6B1FDB6249303FE861F1CCBA9A", ""},
        {"nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkq", "bad nsec: "},
        {"NSEC10ALLQ0GJX7FDDTZEF0AX00MDPS9T2KMTRLDKYJFS8L5XRUWVH2DQ0LHHKP", "bad secret key: "},
        {"not hex", "bad secret key: "},
        {"", "bad secret key: "},
        {std::string(64, '0'), "bad secret key: "},                                                // zero is no key
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "bad secret key: "},  // the group order
    };
    for (const auto& c : cases) {
        auto r = client::Client::New("https://svc.example//", c.key);
        if (c.want_error_prefix.empty()) {
            ASSERT_TRUE(r) << c.key << ": " << r.error().message();
            EXPECT_EQ((*r)->Base(), "https://svc.example");
            EXPECT_EQ((*r)->Npub(), "npub1zutzeysacnf9rru6zqwmxd54mud0k44tst6l70ja5mhv8jjumytsd2x7nu");
        } else {
            ASSERT_FALSE(r) << c.key;
            EXPECT_EQ(r.error().message().rfind(c.want_error_prefix, 0), 0u) << r.error().message();
        }
    }
}
