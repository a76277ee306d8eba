// Consolidation: which proofs are swapped, when the fee or the limits stop
// it, and what the mint's books say afterwards.
#include <optional>

#include <gtest/gtest.h>

#include "client/cashu/wallet/wallet.h"
#include "tests/client/cashu/wallet/sandbox_fixture.h"

namespace larkpost::cashu::wallet {
namespace {

// Proofs of keyset "a" (or the keyset after a '/': "2/b"), secrets their
// position.
std::vector<Proof> proofs(const std::vector<std::string>& specs)
{
    std::vector<Proof> out;
    for (size_t i = 0; i < specs.size(); ++i) {
        const size_t slash = specs[i].find('/');
        const std::string keyset = slash == std::string::npos ? "a" : specs[i].substr(slash + 1);
        out.push_back(Proof{std::stoull(specs[i].substr(0, slash)), keyset, std::to_string(i), "02"});
    }
    return out;
}

std::string names(const std::vector<Proof>& ps)
{
    std::string out;
    for (const auto& p : ps) out += std::to_string(p.Amount) + "/" + p.ID + "#" + p.Secret + " ";
    return out;
}

TEST(Consolidation, InputsTable)
{
    struct Case {
        const char* name;
        std::vector<std::string> have;
        size_t bound, max;
        std::string inputs;
    };
    const Case cases[] = {
        {"at the bound", {"1", "1", "1", "1", "2"}, 4, 64, ""},
        {"one over, smallest first", {"2", "1", "1", "1", "1", "1", "64"}, 4, 64, "1/a#1 1/a#2 1/a#3 1/a#4 1/a#5 "},
        // Everything up to the largest amount over the bound, the smaller
        // amounts included even when they are under it.
        {"a larger amount over", {"8", "8", "1", "8", "8", "8", "16"}, 4, 64, "1/a#2 8/a#0 8/a#1 8/a#3 8/a#4 8/a#5 "},
        {"capped, the smallest kept", {"4", "1", "1", "1", "1", "1"}, 4, 3, "1/a#1 1/a#2 1/a#3 "},
        // Per keyset: five 1s spread over two keysets are under the bound.
        {"spread over keysets", {"1/a", "1/a", "1/a", "1/b", "1/b"}, 4, 64, ""},
        {"the first keyset over it", {"1/b", "1/b", "1/b", "1/a", "1/a", "2/a", "1/b"}, 3, 64, "1/b#0 1/b#1 1/b#2 1/b#6 "},
        {"off", {"1", "1", "1", "1", "1"}, 0, 64, ""},
        {"no proofs", {}, 4, 64, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(ConsolidationInputs(proofs(c.have), c.bound, c.max)), c.inputs) << c.name;
    }
}

using Consolidating = testing::WalletAtMint;

size_t Count(const Wallet& w, const std::string& url)
{
    const auto& all = w.StateForTest().Proofs;
    const auto it = all.find(url);
    return it == all.end() ? 0 : it->second.size();
}

std::vector<uint64_t> AmountsAt(const Wallet& w, const std::string& url)
{
    std::vector<uint64_t> out;
    for (const auto& p : w.StateForTest().Proofs.at(url)) out.push_back(p.Amount);
    std::sort(out.begin(), out.end());
    return out;
}

// Claims of 1 sat: the fifth proof of 1 sat sets off a swap of all five
// into 4 + 1, and the books still add up; a payment afterwards does the same
// with its change, inside the swap it makes anyway.
TEST_F(Consolidating, AfterClaimsAndPayments)
{
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(Fund(1));
    EXPECT_EQ(Count(*Reopen(), mint.Url()), 4u) << "at the bound nothing is swapped";
    ASSERT_NO_FATAL_FAILURE(Fund(1));
    EXPECT_EQ(AmountsAt(*Reopen(), mint.Url()), (std::vector<uint64_t>{1, 4}));
    ExpectMoneyInvariant();

    // Three more: 1, 1, 1, 1, 4. A payment of 1 (fee reserve 2) swaps the 4
    // into exact inputs 2 + 1 and change of 1, a fifth proof of 1 sat,
    // which the payment's consolidation takes in.
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Fund(1));
    auto w = Reopen();
    ASSERT_EQ(AmountsAt(*w, mint.Url()), (std::vector<uint64_t>{1, 1, 1, 1, 4}));
    const size_t swaps = Asked("/v1/swap");
    auto paid = wallet->Pay(ctx, Invoice(1));
    ASSERT_TRUE(paid) << paid.error().message();
    ASSERT_TRUE(paid->Paid);
    EXPECT_EQ(Asked("/v1/swap") - swaps, 1u) << "the four proofs of 1 sat ride on the payment's own swap";
    w = Reopen();
    size_t ones = 0;
    for (const uint64_t a : AmountsAt(*w, mint.Url())) ones += a == 1;
    EXPECT_LE(ones, kConsolidationBound);
    EXPECT_EQ(paid->Balance, w->Balance());
    ExpectMoneyInvariant();
}

// The fee rule and the limits, with the mint charging 100 ppk per input:
// five inputs cost 1 sat, which is more than 1 % of five 1-sat proofs and
// not of five of 128; a per-payment limit of 0 refuses even that sat.
struct FeeCase {
    const char* name;
    uint64_t each;         // five proofs of this amount
    uint64_t per_payment;  // the limit
    bool swapped;
};

class ConsolidatingWithFees : public testing::WalletAtMint,
                              public ::testing::WithParamInterface<FeeCase> {
protected:
    std::vector<std::string> MintFlags() const override { return {"--input-fee-ppk", "100"}; }
};

TEST_P(ConsolidatingWithFees, FeeRuleAndLimits)
{
    const FeeCase c = GetParam();
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(Fund(c.each));
    ASSERT_TRUE(wallet->SetLimits(ctx, c.per_payment, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(Fund(c.each));
    auto w = Reopen();
    if (c.swapped) {
        // 5 * 128 - 1 = 639 = 512 + 64 + 32 + 16 + 8 + 4 + 2 + 1, the fee a spend.
        EXPECT_EQ(w->Balance(), 5 * c.each - 1);
        EXPECT_EQ(AmountsAt(*w, mint.Url()), Split(5 * c.each - 1));
        ASSERT_EQ(w->Spends().size(), 1u);
        EXPECT_EQ(w->Spends()[0].Sats, 1u);
    } else {
        EXPECT_EQ(w->Balance(), 5 * c.each);
        EXPECT_EQ(Count(*w, mint.Url()), 5u);
        EXPECT_TRUE(w->Spends().empty());
    }
    ExpectMoneyInvariant();
}

INSTANTIATE_TEST_SUITE_P(Table, ConsolidatingWithFees,
                         ::testing::Values(FeeCase{"fee above 1 percent", 1, 100, false},
                                           FeeCase{"fee within 1 percent", 128, 100, true},
                                           FeeCase{"limits refuse the fee", 128, 0, false}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// A wallet far past the bound comes back to it one swap an operation: a
// payment whose swap took 64 proofs of 1 sat in makes no second swap for the
// ones still over.
TEST_F(Consolidating, OneSwapAPaymentFarPastTheBound)
{
    wallet->SetConsolidationForTest(0);
    for (int i = 0; i < 70; ++i) ASSERT_NO_FATAL_FAILURE(Fund(1));
    ASSERT_NO_FATAL_FAILURE(Fund(256));
    wallet->SetConsolidationForTest(kConsolidationBound);
    const size_t swaps = Asked("/v1/swap");
    auto paid = wallet->Pay(ctx, Invoice(90));
    ASSERT_TRUE(paid) << paid.error().message();
    ASSERT_TRUE(paid->Paid);
    EXPECT_EQ(Asked("/v1/swap") - swaps, 1u);
    size_t ones = 0;
    for (const uint64_t a : AmountsAt(*Reopen(), mint.Url())) ones += a == 1;
    // 6 left of the 70: the swap's change (164 = 128 + 32 + 4) and the fee
    // reserve given back (2) hold none.
    EXPECT_EQ(ones, 6u);
    ExpectMoneyInvariant();
}

// A payment's swap takes the consolidation in when its fee passes the same
// rules, at a mint charging 1 sat per input: 1-sat proofs are not worth
// theirs, 128-sat ones are (4 sats on 512), unless the daily limit has no
// room for those 4 beside the payment's worst case. The wallet holds four
// proofs of `each` and one of 2048. The invoice of 1800 (fee reserve 18)
// swaps the 2048 (1 sat of fee) into exact inputs of 1824 in 6 proofs (the
// melt's 6 sats of input fee on top of 1818) and change of 223 = 128 + 64 +
// 16 + 8 + 4 + 2 + 1, a fifth proof of 128: the payment costs up to 1825.
// The invoice of 41 (fee reserve 2) leaves change of 1999, a fifth of 1.
struct RideCase {
    const char* name;
    uint64_t each;
    uint64_t invoice;
    std::optional<uint64_t> per_day;
    bool rides;
    size_t swaps;  // the payment's and any consolidation's after it
};

class RidingWithFees : public testing::WalletAtMint, public ::testing::WithParamInterface<RideCase> {
protected:
    std::vector<std::string> MintFlags() const override { return {"--input-fee-ppk", "1000"}; }
};

TEST_P(RidingWithFees, FeeRuleAndLimits)
{
    const RideCase c = GetParam();
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(Fund(c.each));
    ASSERT_NO_FATAL_FAILURE(Fund(2048));
    ASSERT_TRUE(wallet->SetLimits(ctx, 1'000'000, c.per_day.value_or(1'000'000)));
    const size_t swaps = Asked("/v1/swap");
    auto paid = wallet->Pay(ctx, Invoice(c.invoice));
    ASSERT_TRUE(paid) << paid.error().message();
    ASSERT_TRUE(paid->Paid) << paid->State;
    EXPECT_EQ(Asked("/v1/swap") - swaps, c.swaps);
    auto w = Reopen();
    size_t of_each = 0;
    for (const uint64_t a : AmountsAt(*w, mint.Url())) of_each += a == c.each;
    if (c.rides) {
        EXPECT_LE(of_each, kConsolidationBound);
    } else {
        EXPECT_EQ(of_each, 5u) << "nothing swapped the small proofs";
    }
    EXPECT_EQ(paid->Balance, w->Balance());
    ExpectMoneyInvariant();
}

INSTANTIATE_TEST_SUITE_P(Table, RidingWithFees,
                         ::testing::Values(RideCase{"fee above 1 percent", 1, 41, std::nullopt, false, 1},
                                           RideCase{"fee within 1 percent", 128, 1800, std::nullopt, true, 1},
                                           // Room for 1825 and not 1829. The consolidation
                                           // after the payment would take in every smaller
                                           // proof of the change as well, 13 inputs on 753
                                           // sats: above 1 %, so nothing swaps them.
                                           RideCase{"no room today beside the payment", 128, 1800, 1827, false, 1}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

}  // namespace
}  // namespace larkpost::cashu::wallet
