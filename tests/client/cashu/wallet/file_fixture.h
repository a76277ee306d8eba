// A wallet file's directory of its own for each test, removed afterwards,
// and whole-file reads and writes for tests that look at or damage files.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu::wallet::testing {

// Gives wallet tests real files to reopen, inspect or overwrite. SetUp leaves an empty directory
// before the test body runs, Path only names files inside it, and ReadText and WriteText move raw
// bytes in and out.
inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    std::stringstream ss;
    // A missing file and an empty one both insert nothing, so either reads as "".
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text)
{
    // Closed on return, so the bytes are flushed before the next read.
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
}

class WalletInDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test binaries running at once apart.
        m_dir = std::filesystem::temp_directory_path() /
                ("larkpost-wallet-" + std::string{info->test_suite_name()} + "-" + info->name() + "-" +
                 std::to_string(::getpid()));
        // A killed run skips TearDown and its process id can recur; an absent path is no error.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const std::string& name = "wallet.json") const { return (m_dir / name).string(); }

    base::Ctx ctx = base::Context::Background();
    // GoogleTest builds a new fixture per test, so the key stays fixed only within one test.
    nostr::SecretKey key = nostr::SecretKey::Generate();
    std::filesystem::path m_dir;
};

}  // namespace larkpost::cashu::wallet::testing
