// The process-wide keyset cache against an in-process mint stub: which
// refusals count as a stale listing, one cache per mint, and one request for
// operations that find the listing missing together. What the wallet does
// with it is tested with the wallet (tests/client/cashu/wallet/).
#include "client/cashu/keysets.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/cashu/stub.h"

namespace larkpost::cashu {
namespace {

using base::Error;
using base::ErrorKind;
using http::testing::Received;
using http::testing::Reply;
using testing::JSON;

TEST(KeysetRefusal, CodesThatMeanAStaleListing)
{
    struct Case {
        const char* name;
        Error err;
        bool stale;
    };
    const Case cases[] = {
        {"keyset unknown", MintError{400, "unknown", 12001}.ToError(), true},
        {"keyset inactive", MintError{400, "inactive", 12002}.ToError(), true},
        {"unbalanced (a changed fee)", MintError{400, "unbalanced", 11002}.ToError(), true},
        {"wrapped", Error::Wrap("swap failed: ", MintError{400, "inactive", 12002}.ToError()), true},
        {"outputs already signed", MintError{400, "signed", 10002}.ToError(), false},
        {"token already spent", MintError{400, "spent", 11001}.ToError(), false},
        {"no code", MintError{502, "bad gateway", 0}.ToError(), false},
        {"not the mint's", Error{ErrorKind::Transport, "connection reset"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsKeysetRefusal(c.err), c.stale) << c.name;
}

TEST(KeysetCaches, OnePerMint)
{
    KeysetCache& a = KeysetsOf(NewMint("http://mint.example"));
    EXPECT_EQ(&a, &KeysetsOf(NewMint("http://mint.example/"))) << "a trailing / is the same mint";
    EXPECT_NE(&a, &KeysetsOf(NewMint("http://mint.example/other")));
}

class KeysetCacheAtStub : public testing::ServiceStub {};

// Operations that find no listing while another is asking the mint wait for
// that answer and take it: one request for all of them.
TEST_F(KeysetCacheAtStub, OperationsWaitingForOneAnswerShareIt)
{
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> listings{0};
    Answer([&](const Received& r) {
        if (r.target != "/v1/keysets") return JSON(404, R"({"detail":"no","code":1})");
        ++listings;
        std::unique_lock lock{mu};
        cv.wait(lock, [&] { return release; });
        return JSON(200, R"({"keysets":[{"id":"01aa","unit":"sat","active":true,"input_fee_ppk":0}]})");
    });
    const Mint mint = NewMint(server.URL(""));
    KeysetCache& cache = KeysetsOf(mint);
    cache.ClearForTest();
    std::atomic<int> ok{0};
    auto use = [&] {
        auto got = cache.Listing(ctx, mint);
        if (got && (*got)->Find("01aa") != nullptr) ++ok;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(use);
    while (listings.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    for (int i = 0; i < 3; ++i) threads.emplace_back(use);
    // Time for the others to queue behind the request under way.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    {
        std::lock_guard lock{mu};
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(listings.load(), 1);
    cache.ClearForTest();
}

}  // namespace
}  // namespace larkpost::cashu
