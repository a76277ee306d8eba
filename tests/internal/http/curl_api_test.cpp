#include "internal/http/curl_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/http/client.h"

using namespace larkpost;
using namespace larkpost::http;
using base::ErrorKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CurlLoading, FailuresAreErrors)
{
    struct Case {
        const char* soname;
        std::string contains;
    };
    const Case cases[] = {
        {"liblarkpost-no-such-library.so.1", "liblarkpost-no-such-library.so.1"},
        // A library that loads but has none of curl's functions.
        {"libc.so.6", "undefined symbol: curl_global_init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        auto api = LoadCurlApi(c.soname);
        ASSERT_FALSE(api);
        EXPECT_EQ(api.error().kind(), ErrorKind::Transport);
        EXPECT_THAT(api.error().message(), StartsWith("http: loading libcurl: "));
        EXPECT_THAT(api.error().message(), HasSubstr(c.contains));
    }
}

TEST(CurlLoading, LoadsOnceAndResolvesEverything)
{
    auto first = Curl();
    ASSERT_TRUE(first) << first.error().message();
    auto second = Curl();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
#define LARKPOST_EXPECT_RESOLVED(member, symbol) EXPECT_NE((*first)->member, nullptr) << #symbol;
    LARKPOST_CURL_FUNCTIONS(LARKPOST_EXPECT_RESOLVED)
#undef LARKPOST_EXPECT_RESOLVED
    // The table calls into the real library.
    EXPECT_STREQ((*first)->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

// Runs in a child whose library path finds a "libcurl.so.4" that is no
// library at all (the loader's own words for that vary): requests fail as Transport errors, every time, and nothing
// crashes. Checks that need no curl still come first.
TEST(CurlLoading, ClientWithoutLibcurl)
{
    const char* existing = std::getenv("LARKPOST_TEST_FAKE_CURL_DIR");
    const std::string dir = existing != nullptr ? existing : ::testing::TempDir() + "larkpost-fake-curl-" + std::to_string(::getpid());
    const std::string fake = dir + "/libcurl.so.4";
    const char* old_path = std::getenv("LD_LIBRARY_PATH");
    const std::string saved_path = old_path != nullptr ? old_path : "";
    if (existing == nullptr) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        FILE* f = std::fopen(fake.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("this text stands where the loader looks for an ELF header\n", f);
        std::fclose(f);
        // Read by the child at its start; this process's loader has long
        // read its own copy.
        ::setenv("LD_LIBRARY_PATH", (saved_path.empty() ? dir : dir + ":" + saved_path).c_str(), 1);
        ::setenv("LARKPOST_TEST_FAKE_CURL_DIR", dir.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with the library path above

    EXPECT_EXIT(
        {
            Client client{Options{}};
            std::string report;
            for (const char* method : {"GET", "POST", "GET X"}) {
                auto resp = client.Do(base::Context::Background(), Request{method, "http://127.0.0.1:1/v1/x", {}, {}});
                if (resp) {
                    report += "answered\n";
                    continue;
                }
                const ErrorKind kind = resp.error().kind();
                report += std::string{kind == ErrorKind::Transport ? "transport" : kind == ErrorKind::Invalid ? "invalid"
                                                                                                              : "other"} +
                          ": " +
                          resp.error().message() + "\n";
            }
            std::fputs(report.c_str(), stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::ContainsRegex("transport: GET http://127.0.0.1:1/v1/x: http: loading libcurl: [^\n]*/libcurl.so.4: [^\n]+\n"
                                 "transport: POST http://127.0.0.1:1/v1/x: http: loading libcurl: [^\n]*/libcurl.so.4: [^\n]+\n"
                                 "invalid: GET X http://127.0.0.1:1/v1/x: invalid method\n"));

    if (existing == nullptr) {
        if (old_path != nullptr) {
            ::setenv("LD_LIBRARY_PATH", saved_path.c_str(), 1);
        } else {
            ::unsetenv("LD_LIBRARY_PATH");
        }
        ::unsetenv("LARKPOST_TEST_FAKE_CURL_DIR");
        ::unlink(fake.c_str());
        ::rmdir(dir.c_str());
    }
}
