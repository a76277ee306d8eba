#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace larkpost::base;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce)
{
    Ctx parent = Context::WithCancel(Context::Background());
    Ctx child = Context::WithCancel(parent);
    std::atomic<int> calls{0};
    child->OnDone([&] { ++calls; });
    EXPECT_FALSE(child->Done());
    parent->Cancel();
    parent->Cancel();
    EXPECT_TRUE(child->Done());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(child->Err().Is(ErrorKind::Cancelled));
    // Registering after the end runs at once.
    child->OnDone([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineEndsSleepEarly)
{
    Ctx ctx = Context::WithTimeout(Context::Background(), 50ms);
    auto start = Clock::now();
    EXPECT_FALSE(ctx->SleepFor(10s));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
}

TEST(Context, RemovedCallbackDoesNotRun)
{
    Ctx ctx = Context::WithCancel(Context::Background());
    bool ran = false;
    {
        ScopedOnDone guard{ctx, [&] { ran = true; }};
    }
    ctx->Cancel();
    EXPECT_FALSE(ran);
}

TEST(Error, KindsAreFoundThroughWrappers)
{
    Error api{ErrorKind::Api, "larkpost: 404 no mailbox"};
    api.status = 404;
    Error wrapped = Error::Wrap("create alias: ", Error::Wrap("outer: ", api));
    EXPECT_EQ(wrapped.message(), "create alias: outer: larkpost: 404 no mailbox");
    ASSERT_NE(wrapped.Find(ErrorKind::Api), nullptr);
    EXPECT_EQ(wrapped.Find(ErrorKind::Api)->status, 404);
    EXPECT_FALSE(wrapped.Is(ErrorKind::Mint));
}
