// Receiving through the Lightning-address service: payments to the agent's
// address become paid quotes at the sandbox mint, which Claim mints.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client/cashu/wallet/wallet.h"
#include "internal/fs/fs.h"
#include "client/cashu/zapdock.h"
#include "internal/nostr/event.h"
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

    // Lists quotes for the agent as the service would, whatever they say.
    void List(const json::Value& quotes)
    {
        service.Call("POST", "/_admin/quotes", json::Value{{"pubkey", *nostr::PublicKeyHex(key)}, {"quotes", quotes}});
    }
    static json::Value Listed(const std::string& mint_url, const std::string& id, uint64_t amount, bool locked = false)
    {
        return json::Value{{"mintUrl", mint_url}, {"quoteId", id}, {"amount", amount}, {"state", "PAID"}, {"locked", locked}};
    }

    // Every "signature" member of a request body the mint received.
    std::vector<std::string> SignaturesAtMint()
    {
        std::vector<std::string> sigs;
        const json::Value log = mint.Call("GET", "/_admin/requests");
        for (const auto& r : log["requests"]) {
            const json::Value& raw = r["body"];
            auto body = raw.is_string() ? json::Parse(raw.get<std::string>()) : base::Result<json::Value>{raw};
            if (body && body->is_object() && body->contains("signature") && (*body)["signature"].is_string()) {
                sigs.push_back((*body)["signature"].get<std::string>());
            }
        }
        return sigs;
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
    EXPECT_EQ(Reopen()->StateForTest().Claimed.size(), 2u);

    // Marked: nothing is asked of the mint again.
    const size_t before = MintRequests();
    auto again = wallet->Claim(ctx, *zapdock);
    ASSERT_FALSE(again.Err);
    EXPECT_EQ(again.Sats, 0u);
    EXPECT_EQ(again.Quotes, 0);
    EXPECT_EQ(MintRequests(), before);
    ExpectMoneyInvariant();
}

// A listing with nothing new in it, as the state already loaded knows the
// marks, is answered without the lock or a fresh load of the file: it goes
// through while another holder keeps the lock, and still reports what it
// lists elsewhere. A new quote waits for the lock as before.
TEST_F(Claiming, NothingNewListedNeedsNoLock)
{
    PayAddress(13);
    ASSERT_FALSE(wallet->Claim(ctx, *zapdock).Err);
    auto held = fs::FileLock::Acquire(ctx, Path() + ".lock");
    ASSERT_TRUE(held) << held.error().message();
    const auto brief = [&] { return base::Context::WithTimeout(ctx, std::chrono::milliseconds{300}); };

    // Listed: the quote of 13 sats, marked, and one at another mint.
    auto loaded = Reopen();
    List(json::Value::array({Listed("https://elsewhere.example", "q-other", 8)}));
    const ClaimResult quiet = loaded->Claim(brief(), *zapdock);
    EXPECT_FALSE(quiet.Err) << quiet.Err->message();
    EXPECT_EQ(quiet.Sats, 0u);
    ASSERT_EQ(quiet.Elsewhere.size(), 1u);
    EXPECT_EQ(quiet.Elsewhere[0].Sats, 8u);

    List(json::Value::array({Listed(mint.Url(), PaidQuote(5), 5)}));
    const ClaimResult waiting = Reopen()->Claim(brief(), *zapdock);
    ASSERT_TRUE(waiting.Err) << "a new quote was claimed without the lock";
    held->Release();
    const ClaimResult claimed = Reopen()->Claim(ctx, *zapdock);
    EXPECT_FALSE(claimed.Err) << claimed.Err->message();
    EXPECT_EQ(claimed.Sats, 5u);
    EXPECT_EQ(Reopen()->Balance(), 18u);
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
                              {json::Value{{"quoteId", "unknown-quote"}, {"amount", 5}, {"mintUrl", mint.Url()}, {"state", "PAID"}},
                               json::Value{{"quoteId", "done"}, {"amount", 9}, {"mintUrl", mint.Url()}, {"state", "ISSUED"}},
                               json::Value{{"quoteId", paid}, {"amount", 8}, {"mintUrl", mint.Url() + "/"}, {"state", "PAID"}}}}});
    auto got = wallet->Claim(ctx, *zapdock);
    EXPECT_EQ(got.Sats, 8u);
    EXPECT_EQ(got.Quotes, 1);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->message().rfind("claim unknown-quote: mint: ", 0), 0u) << got.Err->message();
    auto w = Reopen();
    EXPECT_EQ(w->BalanceAt(mint.Url()), 8u) << "filed under the URL without the slash";
    EXPECT_TRUE(w->StateForTest().Claimed.contains(mint.Url() + "|" + paid));
    EXPECT_FALSE(w->StateForTest().Claimed.contains(mint.Url() + "|unknown-quote"));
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

// The keyset listing is kept between operations; a mint that refuses the
// kept keyset's outputs gets one more try on a fresh listing, no more.
TEST_F(Claiming, KeptListingAndOneRetryAfterAStaleKeyset)
{
    ASSERT_NO_FATAL_FAILURE(Fund(10));
    mint.Call("DELETE", "/_admin/requests");
    ASSERT_NO_FATAL_FAILURE(Fund(20));
    EXPECT_EQ(Asked("/v1/keysets"), 0u) << "the second operation asks for no listing";

    // Rotated: the old keyset is inactive, and the mint refuses it (12002).
    const json::Value rotated = mint.Call("POST", "/_admin/keysets/rotate", json::Value{{"input_fee_ppk", 0}});
    mint.Call("DELETE", "/_admin/requests");
    ASSERT_NO_FATAL_FAILURE(Fund(13));
    EXPECT_EQ(Asked("/v1/keysets"), 1u);
    EXPECT_EQ(MintRequests(), 2u);
    auto w = Reopen();
    ASSERT_TRUE(w);
    uint64_t on_new = 0;
    for (const auto& p : w->StateForTest().Proofs[mint.Url()]) on_new += p.ID == rotated["id"] ? p.Amount : 0;
    EXPECT_EQ(on_new, 13u);

    // A mint that keeps refusing: two tries, the refusal, nothing left in flight.
    const std::string q = PaidQuote(7);
    mint.Call("DELETE", "/_admin/requests");
    mint.Call("POST", "/_admin/inject",
              json::Value{{"method", "POST"}, {"path", "/v1/mint/bolt11"}, {"status", 400}, {"body", json::Value{{"detail", "inactive"}, {"code", 12002}}}, {"once", false}});
    auto minted = wallet->MintPaidQuote(ctx, mint.Url(), q, 7, /*locked=*/false);
    ASSERT_FALSE(minted);
    EXPECT_TRUE(IsMintCode(minted.error(), 12002)) << minted.error().message();
    EXPECT_EQ(MintRequests(), 2u);
    EXPECT_EQ(Asked("/v1/keysets"), 1u);
    mint.Call("DELETE", "/_admin/inject");
    // Nor is the listing of the last refusal kept.
    ASSERT_TRUE(wallet->ActiveKeyset(ctx, mint.Url()));
    EXPECT_EQ(Asked("/v1/keysets"), 2u);
    w = Reopen();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->StateForTest().InFlight.empty());
    EXPECT_FALSE(w->StateForTest().Claimed.contains(ClaimKey(mint.Url(), q)));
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

// The agent's key must never sign a digest a counterpart chose. A service
// lists a paid, locked quote of 0 sats whose id is the serialization of a
// Nostr event by the agent, and the mint (or a proxy) answers 20008 so the
// wallet falls back to the legacy form SHA-256(quote || outputs): without
// outputs that is the event's id. Other ids are malformed ways to the same
// end. None of them may reach the mint, and no signature the mint received
// may verify as the attacker's event.
TEST_F(Claiming, ListedQuotesCannotMakeTheKeySignAChosenDigest)
{
    nostr::Event forged{.kind = 1, .pubkey = *nostr::PublicKeyHex(key), .created_at = 1700000000, .tags = {{"u", "https://mail.example/v1/lightning"}, {"method", "PUT"}}, .content = "x"};
    const std::string serialized = nostr::SerializeForID(forged);
    forged.id = nostr::ComputeID(forged);
    mint.Call("POST", "/_admin/inject",
              json::Value{{"path", "/v1/mint/bolt11"},
                          {"status", 400},
                          {"body", json::Value{{"code", 20008}, {"detail", "signature invalid"}}},
                          {"once", false}});
    struct Case {
        const char* name;
        std::string id;
        uint64_t amount;
    };
    const std::vector<Case> cases = {
        {"event serialization, 0 sats", serialized, 0},
        {"event serialization, 1 sat", serialized, 1},
        {"uuid, 0 sats", "6f1d4c3e-2b7a-4d35-9a0e-8c1b5f3e2d10", 0},
        {"4 KB id", std::string(4096, 'a'), 8},
        {"id with a space", "quote id", 8},
        {"id with a quote", "a\"b", 8},
        {"id with brackets", "[x]", 8},
        {"id with a control character", "a\nb", 8},
        {"empty id", "", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        List(json::Value::array({Listed(mint.Url(), c.id, c.amount, /*locked=*/true)}));
        auto got = wallet->Claim(ctx, *zapdock);
        EXPECT_TRUE(got.Err) << "a listed quote that was not minted is reported";
        EXPECT_EQ(got.Sats, 0u);
        EXPECT_EQ(MintRequests(), 0u) << "nothing is asked of the mint";
        if (got.Err) {
            EXPECT_EQ(got.Err->message().find(std::string(100, 'a')), std::string::npos) << "a long id is not echoed";
        }
    }
    for (const std::string& sig : SignaturesAtMint()) {
        nostr::Event ev = forged;
        ev.sig = sig;
        EXPECT_FALSE(nostr::Verify(ev)) << "the mint holds the agent's signature of an event it chose";
    }
    EXPECT_TRUE(Reopen()->StateForTest().Claimed.empty());
}

// Claims go to the wallet's own mints only; a quote listed at another is
// reported with its mint and amount and that mint never hears of it.
TEST_F(Claiming, QuotesAtAnotherMintAreReportedNotClaimed)
{
    testkit::SandboxProcess other;
    ASSERT_NO_FATAL_FAILURE(other.Start("mint"));
    json::Value q = other.Call("POST", "/v1/mint/quote/bolt11", json::Value{{"amount", 5000}, {"unit", "sat"}});
    const std::string elsewhere = q["quote"].get<std::string>();
    other.Call("POST", "/_admin/mint-quotes/" + elsewhere + "/pay");
    const std::string own = PaidQuote(21);
    List(json::Value::array({Listed(other.Url() + "/", elsewhere, 5000), Listed(other.Url(), "second", 7),
                             Listed(mint.Url() + "//", own, 21)}));
    const size_t known = other.Call("GET", "/_admin/requests")["requests"].size();

    auto got = wallet->Claim(ctx, *zapdock);
    EXPECT_FALSE(got.Err) << got.Err->message();
    EXPECT_EQ(got.Sats, 21u);
    ASSERT_EQ(got.Elsewhere.size(), 1u);
    EXPECT_EQ(got.Elsewhere[0].Mint, other.Url());
    EXPECT_EQ(got.Elsewhere[0].Sats, 5007u);
    EXPECT_EQ(got.Elsewhere[0].Quotes, 2u);
    const json::Value log = other.Call("GET", "/_admin/requests");
    EXPECT_EQ(log["requests"].size(), known) << "the other mint was contacted: " << json::Dump(log);
    auto w = Reopen();
    EXPECT_EQ(w->Balance(), 21u) << "nothing filed under another mint";

    // A mint named by the owner's setting as well counts as the wallet's.
    auto also = wallet->Claim(ctx, *zapdock, {other.Url() + "/"});
    EXPECT_EQ(also.Sats, 5000u) << (also.Err ? also.Err->message() : "");
    EXPECT_TRUE(also.Elsewhere.empty());
    other.Stop();
}

// A mint that takes the request and never answers: the claim ends at its
// deadline, and a payment that waited for the lock meanwhile goes ahead
// then; the next claim books what the mint did with the request.
TEST_F(Claiming, AMintThatNeverAnswersEndsAtTheDeadline)
{
    Fund(30);
    const size_t before = MintRequests();
    PayAddress(13);
    PayAddress(8);
    mint.Call("POST", "/_admin/hold", json::Value{{"path", "/v1/mint/bolt11"}, {"once", false}});
    wallet->SetClaimDeadlineForTest(std::chrono::milliseconds{2000});
    const auto start = std::chrono::steady_clock::now();
    auto claiming = std::async(std::launch::async, [&] { return wallet->Claim(ctx, *zapdock); });
    for (int i = 0; i < 300 && mint.Call("GET", "/_admin/held")["held"].empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    // A payment on the same file while the claim holds the lock.
    auto other = Reopen();
    auto paid = other->Pay(ctx, Invoice(10, json::Value{{"outcome", "PAID"}}));
    const auto paid_after = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    EXPECT_LT(paid_after, std::chrono::seconds{10}) << "the payment waited for the mint's time-out";

    const ClaimResult got = claiming.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{10});
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Sats, 0u);
    EXPECT_EQ(MintRequests(), before + 1) << "nothing more is sent after the deadline";

    mint.Call("POST", "/_admin/hold/release", json::Value{{"act", true}});
    mint.Call("DELETE", "/_admin/hold");
    // As a balance query does: Settle finds the held request's outputs
    // signed (NUT-09), then the claim mints the quote it never reached.
    auto later = Reopen();
    ASSERT_TRUE(later->Settle(ctx));
    auto again = later->Claim(ctx, *zapdock);
    EXPECT_FALSE(again.Err) << again.Err->message();
    EXPECT_EQ(later->Balance() + Spent(later->StateForTest()), 30u + 21u);
    ExpectMoneyInvariant();
}

// Marks are written once per claim, and the oldest go beyond the cap.
TEST_F(Claiming, MarksAreBoundedAndSavedOncePerClaim)
{
    {
        ASSERT_TRUE(wallet->Update(ctx, [](Wallet& w) {
            for (size_t i = 0; i < kMaxClaimMarks + 10; ++i) {
                w.StateForTest().Claimed["https://old.example|q" + std::to_string(i)] = 1000 + static_cast<int64_t>(i);
            }
            return w.Save();
        }));
    }
    // Three quotes the mint reports issued already (20002), one it mints.
    std::vector<std::string> issued;
    for (int i = 0; i < 3; ++i) {
        const std::string id = PaidQuote(4);
        auto sibling = Wallet::Create(ctx, Path() + ".sibling", nostr::SecretKey::Generate(), mint.Url());
        ASSERT_TRUE(sibling);
        ASSERT_TRUE((*sibling)->MintPaidQuote(ctx, mint.Url(), id, 4, false));
        issued.push_back(id);
    }
    const std::string fresh = PaidQuote(5);
    json::Value listed = json::Value::array();
    for (const auto& id : issued) listed.push_back(Listed(mint.Url(), id, 4));
    listed.push_back(Listed(mint.Url(), fresh, 5));
    List(listed);

    std::vector<std::string> points;
    wallet->SetAfterSaveHookForTest([&points](std::string_view p) { points.emplace_back(p); });
    auto got = wallet->Claim(ctx, *zapdock);
    EXPECT_FALSE(got.Err) << got.Err->message();
    EXPECT_EQ(got.Sats, 5u);
    EXPECT_EQ(std::count(points.begin(), points.end(), "mint-finished"), 0) << "issued quotes are not saved one by one";
    EXPECT_EQ(std::count(points.begin(), points.end(), "claimed"), 1);

    auto w = Reopen();
    EXPECT_EQ(w->StateForTest().Claimed.size(), kMaxClaimMarks);
    for (const auto& id : issued) EXPECT_TRUE(w->StateForTest().Claimed.contains(mint.Url() + "|" + id)) << id;
    EXPECT_TRUE(w->StateForTest().Claimed.contains(mint.Url() + "|" + fresh));
    EXPECT_FALSE(w->StateForTest().Claimed.contains("https://old.example|q0")) << "the oldest mark went";
    EXPECT_TRUE(w->StateForTest().Claimed.contains("https://old.example|q" + std::to_string(kMaxClaimMarks + 9)));
    std::filesystem::remove(Path() + ".sibling");
}

// Reads a child's output to its end and reaps it: its first line as JSON.
json::Value Finish(testkit::Child child)
{
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p{child.out, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    auto v = json::Parse(text.substr(0, text.find('\n')));
    return v ? *v : json::Value{};
}

// Two processes claim the same paid quote. The first one's mint request is
// held at the mint until the second has started its claim, so the order is
// fixed: the second must wait for the lock and then find the quote marked.
TEST_F(Claiming, TheSecondProcessWaitsForTheFirstClaim)
{
    PayAddress(34);
    mint.Call("POST", "/_admin/hold", json::Value{{"path", "/v1/mint/bolt11"}});
    auto first = testkit::Spawn({LARKPOST_WALLET_DRIVER, "--wallet", Path(), "--key", key.Hex(), "--mint", mint.Url(),
                                 "--zapdock", service.Url(), "claim"});
    ASSERT_TRUE(first);
    // Until the first process's request is at the mint.
    for (int i = 0; i < 300 && mint.Call("GET", "/_admin/held")["held"].empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    ASSERT_EQ(mint.Call("GET", "/_admin/held")["held"].size(), 1u);

    auto second = std::async(std::launch::async, [&] { return Reopen()->Claim(ctx, *zapdock); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds{700}), std::future_status::timeout)
        << "the second claim went ahead while the first held the lock";
    EXPECT_EQ(MintRequests(), 1u);

    mint.Call("POST", "/_admin/hold/release", json::Value{{"act", true}});
    const json::Value one = Finish(*first);
    const ClaimResult two = second.get();
    EXPECT_EQ(one.value("claimed", uint64_t{0}), 34u) << json::Dump(one);
    EXPECT_FALSE(two.Err) << two.Err->message();
    EXPECT_EQ(two.Sats, 0u);
    EXPECT_EQ(MintRequests(), 1u) << "the quote was minted once";
    EXPECT_EQ(Reopen()->Balance(), 34u);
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
