#include "internal/nostr/pow.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/nostr/hex.h"

namespace larkpost::nostr {
namespace {

using std::chrono::milliseconds;

Event headerLike(std::string url, std::string content = "")
{
    Event ev;
    ev.kind = 27235;
    ev.pubkey = std::string(64, 'c');
    ev.created_at = 1700000000;
    ev.tags = {{"u", std::move(url)}, {"method", "POST"}, {"n", "0011223344556677"}};
    ev.content = std::move(content);
    return ev;
}

int zeroBits(const std::string& id_hex)
{
    std::array<uint8_t, 32> id{};
    EXPECT_TRUE(HexDecodeInto(id_hex, id));
    return LeadingZeroBits(id);
}

void expectMined(const Event& before, const Event& after, const std::string& nonce, int difficulty)
{
    ASSERT_EQ(after.tags.size(), before.tags.size() + 1);
    EXPECT_EQ(after.tags.back(), (std::vector<std::string>{"nonce", nonce, std::to_string(difficulty)}));
    EXPECT_TRUE(std::equal(before.tags.begin(), before.tags.end(), after.tags.begin()));
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_EQ(after.kind, before.kind);
    EXPECT_EQ(after.pubkey, before.pubkey);
    EXPECT_TRUE(after.sig.empty());
    EXPECT_EQ(after.id, ComputeID(after));
    EXPECT_GE(zeroBits(after.id), difficulty);
    ASSERT_FALSE(nonce.empty());
    EXPECT_NE(nonce[0], '0');
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
}

TEST(Pow, LeadingZeroBits)
{
    // 64 digits: head, then fill. Appended, since "8" + std::string(63, '0')
    // trips g++ 12's -Wrestrict false positive (GCC bug 105329) at -O3.
    const auto hex = [](std::string head, char fill) { return head.append(64 - head.size(), fill); };
    struct Case {
        std::string hex;
        int bits;
    } cases[] = {
        {hex("", '0'), 256},
        {hex("8", '0'), 0},
        {hex("7f", 'f'), 1},
        {hex("0f", 'f'), 4},
        {hex("0001", 'f'), 15},
        {hex("000000008", '0'), 32},
        {std::string(62, '0') + "01", 255},
    };
    for (const auto& c : cases) EXPECT_EQ(zeroBits(c.hex), c.bits) << c.hex;
}

// Every alignment of the nonce within a SHA-256 block: the URL length moves
// the nonce through all 64 positions, and each time one compression per
// attempt must suffice and the id must be the canonical one.
TEST(Pow, EveryAlignmentGivesTheCanonicalIdInOneBlock)
{
    const auto ctx = base::Context::Background();
    for (size_t len = 0; len < 64; ++len) {
        const Event before = headerLike("https://h/" + std::string(len, 'p'));
        Event ev = before;
        PowStats stats;
        auto nonce = MineNonce(ctx, ev, /*difficulty=*/6, /*threads=*/1, &stats);
        ASSERT_TRUE(nonce) << nonce.error().message();
        expectMined(before, ev, *nonce, 6);
        EXPECT_EQ(stats.blocks_per_attempt, 1) << "url length " << len;
        EXPECT_EQ(stats.threads, 1u);
        EXPECT_GE(stats.attempts, 1u);
    }
}

TEST(Pow, EventShapes)
{
    struct Case {
        const char* name;
        Event ev;
        int difficulty;
        unsigned threads;
        int max_blocks;
    } cases[] = {
        {"header, two threads", headerLike("https://api.example.com/v1/mailbox"), 12, 2, 1},
        {"default threads", headerLike("https://api.example.com/v1/mailbox"), 10, 0, 1},
        {"escaped characters before the nonce", headerLike("https://h/?a=\"<&>\"\n\\x"), 8, 2, 1},
        {"long content after the nonce", headerLike("https://h/", std::string(300, 'z')), 8, 2, 6},
        {"content needing escapes", headerLike("https://h/", "line\n\"quote\"\x01 é"), 8, 1, 1},
        {"no other tags", [] {
             Event e = headerLike("");
             e.tags.clear();
             return e;
         }(), 8, 2, 1},
    };
    const auto ctx = base::Context::Background();
    for (auto& c : cases) {
        Event ev = c.ev;
        PowStats stats;
        auto nonce = MineNonce(ctx, ev, c.difficulty, c.threads, &stats);
        ASSERT_TRUE(nonce) << c.name << ": " << nonce.error().message();
        expectMined(c.ev, ev, *nonce, c.difficulty);
        EXPECT_LE(stats.blocks_per_attempt, c.max_blocks) << c.name;
        if (c.threads > 0) {
            EXPECT_EQ(stats.threads, c.threads) << c.name;
        }
    }
}

TEST(Pow, DifficultyOutOfRange)
{
    const auto ctx = base::Context::Background();
    for (int d : {0, -3, 257}) {
        Event ev = headerLike("https://h/");
        auto r = MineNonce(ctx, ev, d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid);
        EXPECT_EQ(ev.tags.size(), 3u);
    }
}

// An unreachable difficulty keeps every worker busy until the context ends;
// the search must notice within milliseconds, return the context's error and
// leave the event as it was.
TEST(Pow, CancellationStopsAllThreadsPromptly)
{
    struct Case {
        const char* name;
        bool deadline;
        base::ErrorKind kind;
        const char* message;
    } cases[] = {
        {"cancel", false, base::ErrorKind::Cancelled, "context canceled"},
        {"deadline", true, base::ErrorKind::Transport, "context deadline exceeded"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        base::Ctx ctx = c.deadline ? base::Context::WithTimeout(base::Context::Background(), milliseconds(100))
                                   : base::Context::WithCancel(base::Context::Background());
        std::thread canceller;
        if (!c.deadline) {
            canceller = std::thread([ctx] {
                std::this_thread::sleep_for(milliseconds(100));
                ctx->Cancel();
            });
        }
        const Event before = headerLike("https://h/");
        Event ev = before;
        auto r = MineNonce(ctx, ev, /*difficulty=*/256, /*threads=*/2);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (canceller.joinable()) canceller.join();

        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        // Mining at difficulty 256 never ends by itself; the wide bound absorbs
        // a loaded machine.
        EXPECT_LT(elapsed, milliseconds(3000)) << c.name;
        EXPECT_EQ(ev.tags, before.tags);
        EXPECT_TRUE(ev.id.empty());
    }

    auto done = base::Context::WithCancel(base::Context::Background());
    done->Cancel();
    Event ev = headerLike("https://h/");
    auto r = MineNonce(done, ev, /*difficulty=*/1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Cancelled);
}

}  // namespace
}  // namespace larkpost::nostr
