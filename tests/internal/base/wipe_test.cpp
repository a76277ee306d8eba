// Wiping ranges and the scope guard: exactly the bytes asked for are cleared,
// and the guard clears on every way out of its scope.
#include "internal/base/wipe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace larkpost::base {
namespace {

constexpr uint8_t kFill = 0xA5;

bool allZero(std::span<const uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(Wipe, RangesLoseExactlyTheirElements)
{
    // Each case wipes a range over part of a buffer; the bytes around it must
    // keep their value. Elements wider than a byte count as whole elements.
    struct Case {
        const char* name;
        size_t first;
        size_t bytes;
        std::function<void(std::span<uint8_t, 32>)> wipe;
    };
    const Case cases[] = {
        {"span of bytes", 5, 9, [](std::span<uint8_t, 32> b) { Wipe(b.subspan(5, 9)); }},
        {"span of words", 8, 12,
         [](std::span<uint8_t, 32> b) { Wipe(std::span{reinterpret_cast<uint32_t*>(b.data() + 8), 3}); }},
        {"empty span", 7, 0, [](std::span<uint8_t, 32> b) { Wipe(b.subspan(7, 0)); }},
        {"whole buffer", 0, 32, [](std::span<uint8_t, 32> b) { Wipe(b); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(uint32_t) std::array<uint8_t, 32> buf;
        buf.fill(kFill);
        c.wipe(buf);
        for (size_t i = 0; i < buf.size(); ++i) {
            const bool inside = i >= c.first && i < c.first + c.bytes;
            EXPECT_EQ(buf[i], inside ? 0 : kFill) << "byte " << i;
        }
    }
}

TEST(Wipe, ContainersKeepTheirSize)
{
    std::string text(40, 'k');
    Wipe(text);
    EXPECT_EQ(text, std::string(40, '\0'));

    std::vector<uint16_t> words(7, 0xBEEF);
    Wipe(words);
    EXPECT_EQ(words, std::vector<uint16_t>(7, 0));

    std::array<uint64_t, 3> wide{~0ull, ~0ull, ~0ull};
    Wipe(wide);
    EXPECT_EQ(wide, (std::array<uint64_t, 3>{}));

    // Read-only memory is refused at compile time, not wiped through a cast.
    static_assert(!WipeableRange<const std::string&> && !WipeableRange<std::string_view&>);
    static_assert(WipeableRange<std::string&> && WipeableRange<std::span<uint8_t>>);

    unsigned char raw[16];
    std::fill(std::begin(raw), std::end(raw), kFill);
    Wipe(raw);
    EXPECT_TRUE(allZero(raw));
}

// Writes a secret into buf under a guard, then leaves the scope the way the
// caller asks.
enum class Exit { Normal,
                  EarlyReturn,
                  Exception };

int useGuarded(std::array<uint8_t, 32>& buf, Exit how)
{
    WipeOnExit guard{buf};
    buf.fill(kFill);
    if (how == Exit::EarlyReturn) return 1;
    if (how == Exit::Exception) throw std::runtime_error("failed while holding the secret");
    // Still there until the scope ends.
    return buf[31] == kFill ? 0 : 2;
}

TEST(WipeOnExit, WipesOnEveryWayOut)
{
    struct Case {
        Exit how;
        int rc;  // what the caller sees; 3 stands for the exception
    };
    for (const Case c : {Case{Exit::Normal, 0}, Case{Exit::EarlyReturn, 1}, Case{Exit::Exception, 3}}) {
        SCOPED_TRACE(static_cast<int>(c.how));
        std::array<uint8_t, 32> buf{};
        int rc = -1;
        try {
            rc = useGuarded(buf, c.how);
        } catch (const std::runtime_error&) {
            rc = 3;
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(allZero(buf));
    }
}

TEST(WipeOnExit, FollowsARangeThatChangesSize)
{
    // What the range holds when the scope ends is wiped, not what it held
    // when the guard was made.
    std::string secret = "short";
    {
        WipeOnExit guard{secret};
        secret.assign(300, 's');  // outgrows the first buffer
        EXPECT_EQ(secret, std::string(300, 's'));
    }
    EXPECT_EQ(secret, std::string(300, '\0'));
}

TEST(WipeOnExit, WipesAPlainObjectWhole)
{
    struct Pair {
        uint8_t key[24];
        uint64_t tag;
    };
    Pair pair;
    std::fill(std::begin(pair.key), std::end(pair.key), kFill);
    pair.tag = ~0ull;
    {
        WipeOnExit guard{pair};
    }
    EXPECT_TRUE(allZero(pair.key));
    EXPECT_EQ(pair.tag, 0u);
    static_assert(!std::is_copy_constructible_v<WipeOnExit<Pair>> && !std::is_copy_assignable_v<WipeOnExit<Pair>>);
}

}  // namespace
}  // namespace larkpost::base
