// Spending limits: the per-payment and the 24-hour limit, and the pruning of
// old spend records.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/cashu/wallet/wallet.h"

namespace larkpost::cashu::wallet {
namespace {

// Drives CheckLimits through tables of cases on one wallet per test, with the clock pinned to kNow
// so that the edge of the 24-hour window can be hit to the second. Each case writes limits and
// spend records straight into the wallet's state, asks about one payment, then compares the exact
// refusal text. The first test also counts the records left afterwards; the second fills the state
// with amounts whose plain 64-bit sum would wrap.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 24 * 3600;

TEST(Limits, CheckLimitsTable)
{
    // The process id keeps test processes that run at the same time out of each other's wallet
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("larkpost-limits-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto w = Wallet::Create(base::Context::Background(), (dir / "wallet.json").string(),
                            nostr::SecretKey::Generate(), "http://m");
    ASSERT_TRUE(w) << w.error().message();
    (*w)->SetClockForTest([] { return kNow; });

    struct Case {
        const char* name;
        Limits limits;
        std::vector<Spend> spends;
        uint64_t cost;
        std::string refusal;  // empty: accepted
        // Checked after refusals as well as acceptances, since CheckLimits itself drops the
        // expired records.
        size_t spends_left;
    };
    // Both limits are inclusive: 950 + 50 = 1000 passes, 950 + 51 = 1001 does not. So is the
    // window: a record at kNow - kDay still counts, giving 960 + 50 = 1010, while one second older
    // leaves only 10 + 50 = 60. In the last case a wrapping sum, UINT64_MAX - 5 + 10, would come
    // out as 4 and pass.
    const std::vector<Case> cases = {
        {"at the per-payment limit", {100, 1000}, {}, 100, "", 0},
        {"over the per-payment limit", {100, 1000}, {{kNow - 10, 5}}, 101, "payment of 101 sats exceeds the per-payment limit of 100 sats (the wallet owner can raise it with: "
                                                                           "larkpost wallet limits)",
         1},
        {"day total reached exactly", {100, 1000}, {{kNow - 60, 950}}, 50, "", 1},
        {"day total exceeded", {100, 1000}, {{kNow - 60, 950}}, 51, "payment of 51 sats would exceed the daily limit of 1000 sats (950 used in the last 24 h)", 1},
        {"a spend exactly 24 h old still counts", {100, 1000}, {{kNow - kDay, 960}}, 50, "payment of 50 sats would exceed the daily limit of 1000 sats (960 used in the last 24 h)", 1},
        {"a second older no longer counts and is dropped", {100, 1000}, {{kNow - kDay - 1, 960}, {kNow, 10}}, 50, "", 1},
        {"a zero per-payment limit refuses everything", {0, 1000}, {}, 1, "payment of 1 sats exceeds the per-payment limit of 0 sats (the wallet owner can raise it with: larkpost "
                                                                          "wallet limits)",
         0},
        {"huge spends do not wrap around", {UINT64_MAX, 1000}, {{kNow, UINT64_MAX - 5}}, 10, "payment of 10 sats would exceed the daily limit of 1000 sats (18446744073709551610 used in the last 24 h)", 1},
    };
    for (const auto& c : cases) {
        // The wallet is shared by the cases, so limits and spends are both replaced each time;
        // otherwise one case's records would count against the next.
        SCOPED_TRACE(c.name);
        (*w)->StateForTest().Limits = c.limits;
        (*w)->StateForTest().Spends = c.spends;
        auto st = (*w)->CheckLimits(c.cost);
        if (c.refusal.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.refusal);
            const base::Error wrapped = base::Error::Wrap("pay: ", st.error());
            const LimitError* le = AsLimitError(wrapped);
            ASSERT_NE(le, nullptr) << "the refusal is found through wrappers";
            // Msg is the bare refusal, without the "pay: " prefix that the wrapper adds.
            EXPECT_EQ(le->Msg, c.refusal);
        }
        EXPECT_EQ((*w)->StateForTest().Spends->size(), c.spends_left);
    }
    std::filesystem::remove_all(dir);
}

// What has been spent is a sum of sats, and sums that overflow must not come
// out small: two records of 2^63 once added up to 0 and let a payment through
// a 1000-sat daily limit.
TEST(Limits, OverflowingTotalsRefuseThePayment)
{
    const auto dir = std::filesystem::temp_directory_path() / ("larkpost-limits-wrap-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto w = Wallet::Create(base::Context::Background(), (dir / "wallet.json").string(),
                            nostr::SecretKey::Generate(), "http://m");
    ASSERT_TRUE(w) << w.error().message();
    (*w)->SetClockForTest([] { return kNow; });
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    // One text fits all three cases because the total stops at UINT64_MAX, the figure shown here,
    // whichever mix of records overflowed it.
    const std::string refusal =
        "payment of 10 sats would exceed the daily limit of 1000 sats (18446744073709551615 used in the last 24 h)";

    struct Case {
        const char* name;
        std::vector<Spend> spends;
        std::vector<Proof> pending;  // under a pending key: counted as spent
    };
    const Case cases[] = {
        {"two spends of 2^63", {{kNow - 60, kHalf}, {kNow - 30, kHalf}}, {}},
        {"two pending proofs of 2^63", {}, {Proof{kHalf, "01", "a", "c"}, Proof{kHalf, "01", "b", "c"}}},
        {"a spend and a pending proof", {{kNow - 60, kHalf}}, {Proof{kHalf, "01", "a", "c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (*w)->StateForTest().Limits = {100, 1000};
        (*w)->StateForTest().Spends = c.spends;
        (*w)->StateForTest().Proofs.clear();
        // The emptiness test keeps operator[] from creating a pending entry in the case that has
        // spends only.
        if (!c.pending.empty()) (*w)->StateForTest().Proofs[MakePendingKey("http://m", "q")] = c.pending;
        auto st = (*w)->CheckLimits(10);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), refusal);
        EXPECT_NE(AsLimitError(st.error()), nullptr);
    }
    (*w)->StateForTest().Proofs.clear();
    (*w)->StateForTest().Spends = std::vector<Spend>{{kNow, kHalf}, {kNow, kHalf}};
    // Asks for the total directly, with the pending proofs cleared, so the cap is seen on spend
    // records alone.
    EXPECT_EQ((*w)->SpentToday(), UINT64_MAX);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace larkpost::cashu::wallet
