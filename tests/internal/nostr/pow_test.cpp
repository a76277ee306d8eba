// OpenSSL is the reference: its block function gives the midstates the
// kernels are checked from, and its SHA-256 the digests they must reach.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "internal/nostr/pow.h"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "internal/nostr/hex.h"
#include "internal/nostr/pow_kernels.h"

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
         }(),
         8, 2, 1},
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

// Each kernel against OpenSSL, with the kernel forced, whatever the CPU
// would pick; kernels this CPU cannot run are skipped with the reason.
class PowKernelTest : public ::testing::TestWithParam<std::string_view> {
protected:
    const nostr::PowKernel& kernel() const { return *FindPowKernel(GetParam()); }
    void SetUp() override
    {
        ASSERT_NE(FindPowKernel(GetParam()), nullptr);
        if (!kernel().supported()) GTEST_SKIP() << "this CPU lacks the instructions of the " << GetParam() << " kernel";
    }
};

using Digest = std::array<unsigned char, 32>;

Digest digestOf(const uint32_t (*out)[kPowLanes], unsigned lane)
{
    Digest d{};
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned k = 0; k < 4; ++k) d[4 * i + k] = static_cast<unsigned char>(out[i][lane] >> (24 - 8 * k));
    }
    return d;
}

uint32_t wordAt(const std::string& s, size_t at)
{
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) w = w << 8 | static_cast<unsigned char>(s[at + k]);
    return w;
}

// Sixteen messages that differ only in the twelve bytes at `var_at` (a
// multiple of 4) of the block starting at `tail_at`, hashed the way the miner
// does: OpenSSL up to tail_at, the kernel for the rest, each SHA-256 padded
// final block included. Each digest must equal OpenSSL's SHA-256 of the
// whole message.
void expectDigestsMatch(const nostr::PowKernel& k, std::mt19937& rng, size_t tail_at, size_t var_at, size_t size)
{
    std::string base(size, '\0');
    for (auto& ch : base) ch = static_cast<char>(rng());
    std::string msgs[kPowLanes];
    for (auto& m : msgs) {
        m = base;
        for (size_t i = 0; i < 12; ++i) m[tail_at + var_at + i] = static_cast<char>(rng());
    }
    std::string padded = base;
    padded += '\x80';
    while (padded.size() % 64 != 56) padded += '\0';
    for (int i = 7; i >= 0; --i) padded += static_cast<char>(static_cast<uint64_t>(size) * 8 >> (8 * i));

    SHA256_CTX c;
    SHA256_Init(&c);
    for (size_t at = 0; at < tail_at; at += 64) SHA256_Transform(&c, reinterpret_cast<const unsigned char*>(padded.data()) + at);
    uint32_t mid[8];
    std::memcpy(mid, c.h, sizeof mid);

    alignas(64) uint32_t out[8][kPowLanes];
    alignas(64) uint32_t in[8][kPowLanes];
    for (size_t at = tail_at; at < padded.size(); at += 64) {
        PowBlocks b;
        for (unsigned i = 0; i < 16; ++i) b.common[i] = wordAt(padded, at + 4 * i);
        b.var_first = at == tail_at ? static_cast<unsigned>(var_at / 4) : 0;
        for (unsigned lane = 0; lane < kPowLanes; ++lane) {
            for (unsigned v = 0; v < 3; ++v) {
                b.var[v][lane] = at == tail_at ? wordAt(msgs[lane], at + var_at + 4 * v) : b.common[v];
            }
        }
        std::memcpy(in, out, sizeof in);
        k.compress(mid, at == tail_at ? nullptr : in, b, out);
    }
    for (unsigned lane = 0; lane < kPowLanes; ++lane) {
        Digest want{};
        SHA256(reinterpret_cast<const unsigned char*>(msgs[lane].data()), msgs[lane].size(), want.data());
        EXPECT_EQ(digestOf(out, lane), want) << k.name << ": lane " << lane << ", " << size << " bytes, varying at "
                                             << tail_at + var_at;
    }
}

// The miner's own midstate against OpenSSL's block function, from no block
// to several.
TEST(Pow, MidstateMatchesOpenSsl)
{
    std::mt19937 rng(7);
    std::string data(4 * 64, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t blocks = 0; blocks <= 4; ++blocks) {
        SHA256_CTX c;
        SHA256_Init(&c);
        for (size_t k = 0; k < blocks; ++k) SHA256_Transform(&c, bytes + 64 * k);
        uint32_t mid[8];
        Sha256Midstate(bytes, blocks, mid);
        EXPECT_EQ(std::vector<uint32_t>(mid, mid + 8), std::vector<uint32_t>(c.h, c.h + 8)) << blocks << " blocks";
    }
}

TEST_P(PowKernelTest, DigestsMatchOpenSsl)
{
    std::mt19937 rng(12);
    // One final block, the varying words in every position that leaves room
    // for the padding, after 0 to 2 blocks of midstate.
    for (size_t tail_at : {0, 64, 128}) {
        for (size_t var_at = 0; var_at + 12 <= 52; var_at += 4) {
            expectDigestsMatch(kernel(), rng, tail_at, var_at, tail_at + 52 + rng() % 4);
        }
    }
    // Two or three blocks per attempt, the varying words anywhere in the
    // first; the later blocks start from each lane's own state.
    for (size_t var_at = 0; var_at + 12 <= 64; var_at += 4) {
        expectDigestsMatch(kernel(), rng, 64, var_at, 64 + 64 + rng() % 120);
    }
}

// With one thread every kernel tries the same candidates in the same order,
// so each finds the nonce the portable kernel finds, and an id that a plain
// SHA-256 of the serialisation confirms.
TEST_P(PowKernelTest, MinesWhatThePortableKernelMines)
{
    const auto& portable = *FindPowKernel("portable");
    std::vector<Event> events;
    for (size_t len = 0; len < 64; len += 3) events.push_back(headerLike("https://h/" + std::string(len, 'p')));
    events.push_back(headerLike("https://h/?a=\"<&>\"\n\\x"));
    events.push_back(headerLike("https://h/", std::string(300, 'z')));
    events.push_back(headerLike("https://h/", "line\n\"quote\"\x01 \u00e9"));
    const auto ctx = base::Context::Background();
    for (const Event& before : events) {
        Event ours = before;
        Event theirs = before;
        PowStats stats;
        auto nonce = MineNonceWith(kernel(), ctx, ours, /*difficulty=*/10, /*threads=*/1, &stats);
        auto want = MineNonceWith(portable, ctx, theirs, /*difficulty=*/10, /*threads=*/1);
        ASSERT_TRUE(nonce) << nonce.error().message();
        ASSERT_TRUE(want) << want.error().message();
        EXPECT_EQ(*nonce, *want) << before.tags[0][1] << " / " << before.content.size();
        EXPECT_EQ(ours.id, theirs.id);
        expectMined(before, ours, *nonce, 10);
        EXPECT_EQ(stats.kernel, kernel().name);
    }
}

TEST_P(PowKernelTest, StopsAtTheDeadline)
{
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), milliseconds(50));
    Event ev = headerLike("https://h/");
    PowStats stats;
    auto r = MineNonceWith(kernel(), ctx, ev, /*difficulty=*/256, /*threads=*/1, &stats);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Transport);
    EXPECT_GT(stats.attempts, 0u);
    EXPECT_EQ(ev.tags.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, PowKernelTest, ::testing::Values("portable", "shani2", "shani3", "shani4", "avx2", "avx512"),
                         [](const auto& info) { return std::string(info.param); });

// Every kernel built in is in the table above, so none escapes the checks.
TEST(Pow, EveryKernelIsTested)
{
    const std::vector<std::string_view> tested = {"portable", "shani2", "shani3", "shani4", "avx2", "avx512"};
    for (const auto& k : PowKernels()) {
        EXPECT_NE(std::find(tested.begin(), tested.end(), k.name), tested.end()) << k.name;
    }
    EXPECT_TRUE(BestPowKernel().supported());
    EXPECT_EQ(PowKernels().back().name, "portable");
}

// The LARKPOST_POW_KERNEL setting forces a kernel for MineNonce; a name that
// is no kernel is an error, not a silent fallback.
TEST(Pow, KernelFromTheSetting)
{
    const auto ctx = base::Context::Background();
    struct Case {
        std::string_view setting;
        std::string_view kernel;  // empty: an Invalid error
    } cases[] = {
        {"portable", "portable"},
        {"openssl", {}},  // the name of the fallback kernel in earlier versions
        {"", BestPowKernel().name},
        {"sse9", {}},
    };
    for (const auto& c : cases) {
        Event ev = headerLike("https://h/");
        PowStats stats;
        auto r = MineNonce(ctx, ev, /*difficulty=*/4, /*threads=*/1, &stats, c.setting);
        const std::string label = c.setting.empty() ? "(unset)" : std::string{c.setting};
        if (c.kernel.empty()) {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid) << label;
        } else {
            ASSERT_TRUE(r) << label << ": " << r.error().message();
            EXPECT_EQ(stats.kernel, c.kernel) << label;
        }
    }
}

}  // namespace
}  // namespace larkpost::nostr
