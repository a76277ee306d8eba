// Receiving through the Lightning-address service: payments to the agent's
// address become paid quotes at the sandbox mint, which Claim mints.
#include <gtest/gtest.h>

#include "client/cashu/wallet/wallet.h"
#include "client/cashu/zapdock.h"
#include "tests/client/cashu/wallet/sandbox_fixture.h"

namespace larkpost::cashu::wallet {
namespace {

class Claiming : public testing::WalletAtMint {
protected:
    void SetUp() override
    {
        WalletAtMint::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(service.Start("zapdock", {"--mint", mint.Url()}));
        auto z = NewZapdock(service.Url(), key);
        ASSERT_TRUE(z) << z.error().message();
        zapdock.emplace(std::move(*z));
        ASSERT_TRUE(zapdock->SetMint(ctx, mint.Url()));
    }
    void TearDown() override
    {
        service.Stop();
        WalletAtMint::TearDown();
    }

    // The principal pays the agent's Lightning address.
    json::Value PayAddress(uint64_t amount)
    {
        return service.Call("POST", "/_admin/pay",
                            json::Value{{"pubkey", *nostr::PublicKeyHex(key)}, {"amount", amount}});
    }

    size_t MintRequests()
    {
        size_t n = 0;
        const json::Value log = mint.Call("GET", "/_admin/requests");
        for (const auto& r : log["requests"]) n += r["path"] == "/v1/mint/bolt11";
        return n;
    }

    testkit::SandboxProcess service;
    std::optional<Zapdock> zapdock;
};

TEST_F(Claiming, PaidQuotesAreMintedOnce)
{
    PayAddress(13);
    PayAddress(100);
    auto got = wallet->Claim(ctx, *zapdock);
    ASSERT_FALSE(got.Err) << got.Err->message();
    EXPECT_EQ(got.Sats, 113u);
    EXPECT_EQ(got.Quotes, 2);
    EXPECT_EQ(Reopen()->Balance(), 113u);
    EXPECT_EQ(Reopen()->S.Claimed.size(), 2u);

    // Marked: nothing is asked of the mint again.
    const size_t before = MintRequests();
    auto again = wallet->Claim(ctx, *zapdock);
    ASSERT_FALSE(again.Err);
    EXPECT_EQ(again.Sats, 0u);
    EXPECT_EQ(again.Quotes, 0);
    EXPECT_EQ(MintRequests(), before);
    ExpectMoneyInvariant();
}

TEST_F(Claiming, SkipsWhatIsNotPaidAndReportsTheFirstFailure)
{
    // A quote paid at the mint but listed under the mint URL with a slash;
    // one listed ISSUED; one the mint does not know.
    const std::string paid = PaidQuote(8);
    service.Call("POST", "/_admin/quotes",
                 json::Value{{"pubkey", *nostr::PublicKeyHex(key)},
                             {"quotes",
                              {json::Value{{"quoteId", "unknown-quote"}, {"amount", 5}, {"mintUrl", mint.Url()},
                                           {"state", "PAID"}},
                               json::Value{{"quoteId", "done"}, {"amount", 9}, {"mintUrl", mint.Url()},
                                           {"state", "ISSUED"}},
                               json::Value{{"quoteId", paid}, {"amount", 8}, {"mintUrl", mint.Url() + "/"},
                                           {"state", "PAID"}}}}});
    auto got = wallet->Claim(ctx, *zapdock);
    EXPECT_EQ(got.Sats, 8u);
    EXPECT_EQ(got.Quotes, 1);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->message().rfind("claim unknown-quote: mint: ", 0), 0u) << got.Err->message();
    auto w = Reopen();
    EXPECT_EQ(w->BalanceAt(mint.Url()), 8u) << "filed under the URL without the slash";
    EXPECT_TRUE(w->S.Claimed.contains(mint.Url() + "|" + paid));
    EXPECT_FALSE(w->S.Claimed.contains(mint.Url() + "|unknown-quote"));
    ExpectMoneyInvariant();
}

TEST_F(Claiming, ListingFailureClaimsNothing)
{
    PayAddress(21);
    service.Call("POST", "/_admin/faults", json::Value{{"errorEnvelope", true}});
    auto got = wallet->Claim(ctx, *zapdock);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Sats, 0u);
    EXPECT_EQ(got.Err->message().rfind("zapdock GET /api/v2/wallet/quotes: 200 ", 0), 0u) << got.Err->message();
    service.Call("DELETE", "/_admin/faults");
    EXPECT_EQ(wallet->Claim(ctx, *zapdock).Sats, 21u);
    ExpectMoneyInvariant();
}

TEST_F(Claiming, PayThenSpendThenSettle)
{
    PayAddress(100);
    ASSERT_EQ(wallet->Claim(ctx, *zapdock).Sats, 100u);
    auto paid = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "PAID"}, {"fee_paid", 1}}));
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    PayAddress(5);
    ASSERT_TRUE(wallet->Settle(ctx));
    EXPECT_EQ(wallet->Claim(ctx, *zapdock).Sats, 5u);
    EXPECT_EQ(Reopen()->Balance(), 44u);
    ExpectMoneyInvariant();
}

class ClaimingLocked : public Claiming {
protected:
    std::vector<std::string> MintFlags() const override { return {"--nut20-legacy"}; }
};

TEST_F(ClaimingLocked, LockedQuotesUseTheLegacySignatureAfter20008)
{
    ASSERT_TRUE(zapdock->SetLock(ctx));
    json::Value quote = PayAddress(13);
    EXPECT_EQ(quote["locked"], true);
    auto got = wallet->Claim(ctx, *zapdock);
    ASSERT_FALSE(got.Err) << got.Err->message();
    EXPECT_EQ(got.Sats, 13u);
    EXPECT_EQ(MintRequests(), 2u) << "the current form, refused with 20008, then the legacy form";
    ExpectMoneyInvariant();
}

}  // namespace
}  // namespace larkpost::cashu::wallet
