// RandomBytes: it fills the whole buffer through interrupted and short reads,
// and a source that fails is an error, never a buffer handed back as if it
// were random.
#include "internal/base/random.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkpost::base {
namespace {

// A scripted source: each call plays the next step, writing its bytes as a
// running counter so that a gap or an overlap in the output shows.
struct Step {
    ssize_t result;  // bytes to report, or -1
    int err;         // errno when result is -1
};
std::vector<Step> g_script;
size_t g_next = 0;
uint8_t g_counter = 0;

ssize_t scripted(void* buf, size_t len)
{
    if (g_next == g_script.size()) {
        errno = EIO;
        return -1;
    }
    const Step s = g_script[g_next++];
    if (s.result < 0) {
        errno = s.err;
        return -1;
    }
    const size_t n = std::min(len, static_cast<size_t>(s.result));
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = ++g_counter;
    return s.result;
}

class ScriptedRandom : public ::testing::Test {
protected:
    void play(std::vector<Step> script)
    {
        g_script = std::move(script);
        g_next = 0;
        g_counter = 0;
        SetRandomSourceForTesting(scripted);
    }
    void TearDown() override { SetRandomSourceForTesting(nullptr); }
};

TEST_F(ScriptedRandom, InterruptedAndShortReadsAreContinued)
{
    play({{3, 0}, {-1, EINTR}, {1, 0}, {-1, EINTR}, {-1, EINTR}, {4, 0}});
    std::array<uint8_t, 8> out{};
    ASSERT_TRUE(RandomBytes(out));
    EXPECT_EQ(out, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(g_next, g_script.size());
}

TEST_F(ScriptedRandom, FailuresAreErrors)
{
    const struct {
        const char* name;
        std::vector<Step> script;
        std::string reason;  // the end of the message
    } cases[] = {
        {"no system call", {{-1, ENOSYS}}, std::strerror(ENOSYS)},
        {"after a short read", {{2, 0}, {-1, EFAULT}}, std::strerror(EFAULT)},
        {"no bytes", {{0, 0}}, "it returned 0 of 8 bytes"},
        {"more than asked", {{5, 0}, {9, 0}}, "it returned 9 of 3 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play(c.script);
        std::array<uint8_t, 8> out{};
        auto r = RandomBytes(out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Crypto);
        EXPECT_EQ(r.error().message(), "random: the kernel's random source failed: " + c.reason);
    }
}

TEST(RandomBytes, KernelSourceFillsLargeBuffers)
{
    // Larger than the 256 bytes getrandom guarantees in one call, so a
    // dropped continuation would leave the tail as it was.
    std::vector<uint8_t> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(RandomBytes(a));
    ASSERT_TRUE(RandomBytes(b));
    EXPECT_NE(a, b);
    // Zero-filled 64-byte stretches at the end: 2^-512 for random bytes.
    EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_FALSE(std::all_of(b.end() - 64, b.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(RandomBytes(std::span<uint8_t>{}));
}

}  // namespace
}  // namespace larkpost::base
