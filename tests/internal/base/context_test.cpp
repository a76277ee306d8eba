#include "internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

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

TEST(Context, RemoveWaitsForTheRunningCallback)
{
    // The callback's owner goes away right after removing it: the callback
    // must have finished by then, not still be using what the owner held.
    Ctx ctx = Context::WithCancel(Context::Background());
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto id = ctx->OnDone([&] {
        started = true;
        std::this_thread::sleep_for(100ms);  // widens the window a remover could slip through
        finished = true;
    });
    std::thread canceller{[&] { ctx->Cancel(); }};
    while (!started) std::this_thread::yield();
    ctx->RemoveCallback(id);
    EXPECT_TRUE(finished);
    canceller.join();
}

TEST(Context, CallbacksMayRemoveThemselvesAndEachOther)
{
    // Neither waits for itself: both would hang if RemoveCallback waited on
    // the thread that runs the callbacks.
    Ctx ctx = Context::WithCancel(Context::Background());
    Context::CallbackId self = 0;
    Context::CallbackId other = 0;
    int ran = 0;
    self = ctx->OnDone([&] {
        ++ran;
        ctx->RemoveCallback(self);
        ctx->RemoveCallback(other);  // not yet run: never runs
    });
    other = ctx->OnDone([&] { ran += 10; });
    ctx->Cancel();
    EXPECT_EQ(ran, 1);

    // A child whose last reference goes inside its parent's callback.
    Ctx parent = Context::WithCancel(Context::Background());
    Ctx child = Context::WithCancel(parent);
    parent->OnDone([&] { child.reset(); });
    parent->Cancel();
    EXPECT_EQ(child, nullptr);
}

TEST(CancellableMutex, WaitersGiveUpWhenTheirContextEnds)
{
    CancellableMutex mu;
    auto held = mu.Lock(Context::Background());
    ASSERT_TRUE(held);

    struct Case {
        const char* name;
        std::function<Ctx(const Ctx& parent)> make;              // the waiter's context
        std::function<void(const Ctx& parent, const Ctx&)> end;  // ends it while the waiter waits
        ErrorKind kind;
    };
    const Case cases[] = {
        {"cancelled while waiting", [](const Ctx& p) { return Context::WithCancel(p); },
         [](const Ctx&, const Ctx& c) { c->Cancel(); }, ErrorKind::Cancelled},
        {"deadline while waiting", [](const Ctx& p) { return Context::WithTimeout(p, 50ms); },
         [](const Ctx&, const Ctx&) {}, ErrorKind::Transport},
        {"parent cancelled", [](const Ctx& p) { return Context::WithCancel(p); },
         [](const Ctx& p, const Ctx&) { p->Cancel(); }, ErrorKind::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ctx parent = Context::WithCancel(Context::Background());
        Ctx ctx = c.make(parent);
        std::optional<Error> err;
        std::thread waiter{[&] {
            auto got = mu.Lock(ctx);
            if (!got) err = got.error();
        }};
        c.end(parent, ctx);
        waiter.join();  // would hang for as long as the lock is held
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(err->Is(c.kind)) << err->message();
    }

    // An ended context does not take even a free lock.
    Ctx ended = Context::WithCancel(Context::Background());
    ended->Cancel();
    EXPECT_FALSE(mu.Lock(ended));
}

TEST(CancellableMutex, OneHolderAtATimeAndTheLockPassesOn)
{
    CancellableMutex mu;
    int inside = 0;
    int most = 0;
    int total = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                auto g = mu.Lock(Context::Background());
                ASSERT_TRUE(g);
                most = std::max(most, ++inside);
                ++total;
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 800);
    // Released by the last guard: a fresh caller gets it at once.
    EXPECT_TRUE(mu.Lock(Context::WithTimeout(Context::Background(), 10s)));
}
