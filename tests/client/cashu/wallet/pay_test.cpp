// Paying, receiving and settling against the sandbox mint, whose curve work
// and books are an independent implementation's. Every scenario ends with
// the money invariant read from the mint's ledger.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <tuple>

#include "client/cashu/bolt11.h"
#include "client/cashu/keyset.h"
#include "client/cashu/wallet/wallet.h"
#include "internal/fs/fs.h"
#include "tests/client/cashu/wallet/sandbox_fixture.h"

namespace larkpost::cashu::wallet {
namespace {

using testing::WalletAtMint;

// The requests the mint received on a path, bodies parsed.
std::vector<json::Value> Requests(testkit::SandboxProcess& mint, const std::string& path)
{
    std::vector<json::Value> out;
    json::Value log = mint.Call("GET", "/_admin/requests");
    for (const auto& r : log["requests"]) {
        if (r["path"] != path || !r["body"].is_string()) continue;
        auto body = json::Parse(r["body"].get<std::string>());
        if (body) out.push_back(*body);
    }
    return out;
}

std::vector<uint64_t> Amounts(const json::Value& outputs)
{
    std::vector<uint64_t> a;
    for (const auto& o : outputs) a.push_back(o["amount"].get<uint64_t>());
    return a;
}

using Pay = WalletAtMint;

// Answers one request of the mint's API with this instead of the mint (the
// mint never sees it); `times` 0 keeps the rule for every request.
void Inject(testkit::SandboxProcess& mint, const std::string& method, const std::string& path, int status,
            json::Value body, int times = 1)
{
    const bool text = body.is_string();
    json::Value rule{{"method", method}, {"path", path}, {"status", status}, {"body", std::move(body)}, {"once", times == 1}};
    if (text) rule["contentType"] = "text/html";
    mint.Call("POST", "/_admin/inject", rule);
}

// A melt quote the mint never issued: the wallet is told "q-forged" for
// amount 60 and reserve 2, so whatever the mint later says of the quote is
// what a test injects.
constexpr const char* kForged = "q-forged";
void ForgeMeltQuote(testkit::SandboxProcess& mint)
{
    Inject(mint, "POST", "/v1/melt/quote/bolt11", 200,
           json::Value{{"quote", kForged}, {"amount", 60}, {"fee_reserve", 2}, {"state", "UNPAID"}, {"expiry", 4'000'000'000}});
}
void ForgeQuoteState(testkit::SandboxProcess& mint, const std::string& state)
{
    Inject(mint, "GET", std::string{"/v1/melt/quote/bolt11/"} + kForged, 200,
           json::Value{{"quote", kForged}, {"amount", 60}, {"fee_reserve", 2}, {"state", state}}, /*times=*/0);
}

int64_t WallClock()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Answers that must not be believed leave the inputs pending, whatever they
// say: the mint may never have seen the melt, or may still be paying.
TEST_F(Pay, UnbelievedMeltAnswersLeaveTheInputsPending)
{
    struct Case {
        const char* name;
        int status;
        json::Value body;
    };
    const std::string zeros(64, '0');
    const Case cases[] = {
        {"PAID for another quote", 200, json::Value{{"quote", "x"}, {"state", "PAID"}}},
        {"PAID for this quote without proof", 200,
         json::Value{{"quote", kForged}, {"state", "PAID"}, {"payment_preimage", zeros}}},
        {"a gateway's time-out page", 504, "<html><body>504 Gateway Time-out</body></html>"},
        {"a server error with a Cashu body", 500, json::Value{{"detail", "internal"}, {"code", 20000}}},
        {"a success that is not a melt answer", 200, "not json"},
    };
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgeMeltQuote(mint);
        Inject(mint, "POST", "/v1/melt/bolt11", c.status, c.body);
        auto paid = wallet->Pay(ctx, Invoice(60));
        ASSERT_TRUE(paid) << "no answer is no failure: " << paid.error().message();
        EXPECT_FALSE(paid->Paid);
        EXPECT_EQ(paid->State, "PENDING");
        EXPECT_EQ(paid->PendingSats, 62u);
        EXPECT_EQ(paid->Balance, 38u);
        EXPECT_TRUE(paid->Preimage.empty());
        auto w = Reopen();
        EXPECT_EQ(w->Pending(), 62u);
        EXPECT_EQ(Spent(w->StateForTest()), 0u) << "nothing is booked on the mint's word alone";

        // The quote reads UNPAID: within the grace of an unanswered melt the
        // inputs still wait; after it they come back, as NUT-07 shows them
        // unspent.
        ForgeQuoteState(mint, "UNPAID");
        ASSERT_TRUE(wallet->Settle(ctx));
        EXPECT_EQ(Reopen()->Pending(), 62u);
        wallet->SetClockForTest([] { return WallClock() + kUnansweredMeltGrace + 1; });
        ASSERT_TRUE(wallet->Settle(ctx));
        wallet->SetClockForTest(WallClock);
        w = Reopen();
        EXPECT_EQ(w->Pending(), 0u);
        EXPECT_EQ(w->Balance(), 100u);
        mint.Call("DELETE", "/_admin/inject");
    }
    ExpectMoneyInvariant();
}

// The quote is held to the invoice: the mint's word on the amount is not
// taken, and an invoice that does not decode is not sent anywhere.
TEST_F(Pay, MeltQuoteIsHeldToTheInvoice)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    const std::string before = EncodeState(Reopen()->StateForTest());
    struct Case {
        uint64_t invoice_sats;  // the mint quotes 60
        std::string message;
    };
    for (const Case& c : {Case{50, "mint: melt quote is for 60 sats, the invoice for 50"},
                          Case{61, "mint: melt quote is for 60 sats, the invoice for 61"}}) {
        SCOPED_TRACE(c.invoice_sats);
        ForgeMeltQuote(mint);
        auto paid = wallet->Pay(ctx, Invoice(c.invoice_sats));
        ASSERT_FALSE(paid);
        EXPECT_EQ(paid.error().message(), c.message);
        EXPECT_EQ(EncodeState(Reopen()->StateForTest()), before);
        mint.Call("DELETE", "/_admin/inject");
    }
    mint.Call("DELETE", "/_admin/requests");
    auto bad = wallet->Pay(ctx, "lnbc1qqqqqqqq");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("bolt11: ", 0), 0u) << bad.error().message();
    EXPECT_TRUE(Requests(mint, "/v1/melt/quote/bolt11").empty()) << "nothing is asked of the mint";
    EXPECT_TRUE(Requests(mint, "/v1/swap").empty());
    EXPECT_TRUE(Requests(mint, "/v1/melt/bolt11").empty());
    ExpectMoneyInvariant();
}

// After the mint refuses a melt, the quote's state and NUT-07 together
// decide: only inputs the mint shows unspent come back, none is booked spent
// on the quote's word, and an open quote is a payment in flight. So is a
// quote in a state the wallet does not know (ISSUED is no melt state, and
// the words are case-sensitive): the mint may still carry the melt out.
TEST_F(Pay, RefusedMeltIsSettledByTheMintsRecords)
{
    struct Case {
        const char* quote_state;
        const char* state;  // empty: the payment failed
    };
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    for (const Case c : {Case{"PAID", ""}, Case{"UNPAID", ""}, Case{"PENDING", "PENDING"}, Case{"ISSUED", "PENDING"},
                         Case{"EXPIRED", "PENDING"}, Case{"unpaid", "PENDING"}, Case{"", "PENDING"}}) {
        SCOPED_TRACE(c.quote_state);
        ForgeMeltQuote(mint);
        ForgeQuoteState(mint, c.quote_state);
        Inject(mint, "POST", "/v1/melt/bolt11", 400, json::Value{{"detail", "no route"}, {"code", 20004}});
        auto paid = wallet->Pay(ctx, Invoice(60));
        auto w = Reopen();
        if (*c.state == '\0') {
            ASSERT_FALSE(paid);
            EXPECT_EQ(paid.error().message(), "payment failed: mint: 400 no route (code 20004)");
            EXPECT_EQ(w->Balance(), 100u) << "the mint shows every input unspent";
            EXPECT_EQ(w->Pending(), 0u);
        } else {
            ASSERT_TRUE(paid) << paid.error().message();
            EXPECT_FALSE(paid->Paid);
            EXPECT_EQ(paid->State, c.state);
            EXPECT_EQ(paid->PendingSats, 62u);
            EXPECT_EQ(w->Pending(), 62u);
            // The quote stays open: Settle keeps the inputs too.
            ASSERT_TRUE(wallet->Settle(ctx));
            EXPECT_EQ(Reopen()->Pending(), 62u);
            mint.Call("DELETE", "/_admin/inject");
            ForgeQuoteState(mint, "UNPAID");
            ASSERT_TRUE(wallet->Settle(ctx));
            EXPECT_EQ(Reopen()->Balance(), 100u);
        }
        EXPECT_EQ(Spent(Reopen()->StateForTest()), 0u);
        mint.Call("DELETE", "/_admin/inject");
    }
    ExpectMoneyInvariant();
}

// Each of Settle's two checks holds on its own: an open quote keeps inputs
// the mint reports unspent, and inputs the mint reports pending stay even
// when the quote reads unpaid.
TEST_F(Pay, SettleKeepsAnOpenMeltByEitherCheck)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    auto first = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "PENDING"}}));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->State, "PENDING");
    const std::string quote_path = "/v1/melt/quote/bolt11/" + first->MeltQuote;
    json::Value unspent = json::Value::array();
    const auto reopened = Reopen();  // outlives the loop over its proofs
    for (const auto& p : reopened->StateForTest().Proofs[MakePendingKey(mint.Url(), first->MeltQuote)]) {
        unspent.push_back(json::Value{{"Y", *Y(p.Secret)}, {"state", "UNSPENT"}, {"witness", nullptr}});
    }
    struct Case {
        const char* name;
        std::function<void()> lie;
    };
    const Case cases[] = {
        {"quote PENDING, inputs reported UNSPENT",
         [&] { Inject(mint, "POST", "/v1/checkstate", 200, json::Value{{"states", unspent}}, 0); }},
        {"quote reported UNPAID, inputs PENDING",
         [&] {
             Inject(mint, "GET", quote_path, 200,
                    json::Value{{"quote", first->MeltQuote}, {"amount", 60}, {"fee_reserve", 2}, {"state", "UNPAID"}},
                    0);
         }},
        // A proof state the wallet does not know may be a spend under way.
        {"quote reported UNPAID, inputs in a state the wallet does not know",
         [&] {
             Inject(mint, "GET", quote_path, 200,
                    json::Value{{"quote", first->MeltQuote}, {"amount", 60}, {"fee_reserve", 2}, {"state", "UNPAID"}},
                    0);
             json::Value unknown = unspent;
             for (auto& s : unknown) s["state"] = "RESERVED";
             Inject(mint, "POST", "/v1/checkstate", 200, json::Value{{"states", unknown}}, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.lie();
        ASSERT_TRUE(wallet->Settle(ctx));
        auto w = Reopen();
        EXPECT_EQ(w->Pending(), 62u);
        EXPECT_EQ(w->Balance(), 38u);
        mint.Call("DELETE", "/_admin/inject");
    }
    mint.Call("POST", "/_admin/melt/" + first->MeltQuote + "/resolve", json::Value{{"paid", true}, {"fee_paid", 0}});
    ASSERT_TRUE(wallet->Settle(ctx));
    EXPECT_EQ(Reopen()->Balance(), 40u);
    ExpectMoneyInvariant();
}

// Pay and Settle read a melt quote's state alike: a word the wallet does
// not know neither books the payment nor gives its inputs back, whether the
// melt answered it or a later look at the quote finds it.
TEST_F(Pay, AnUnknownMeltStateKeepsTheInputsPendingThroughSettle)
{
    struct Case {
        const char* state;
        uint64_t pending;  // after the payment, and after Settle
    };
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    for (const Case c : {Case{"UNPAID", 0}, Case{"PENDING", 62}, Case{"ISSUED", 62}, Case{"EXPIRED", 62},
                         Case{"unpaid", 62}, Case{"", 62}}) {
        SCOPED_TRACE(c.state);
        ForgeMeltQuote(mint);
        Inject(mint, "POST", "/v1/melt/bolt11", 200,
               json::Value{{"quote", kForged}, {"amount", 60}, {"fee_reserve", 2}, {"state", c.state}});
        auto paid = wallet->Pay(ctx, Invoice(60));
        ASSERT_TRUE(paid) << paid.error().message();
        EXPECT_FALSE(paid->Paid);
        EXPECT_EQ(paid->State, c.state) << "the word as the mint sent it";
        EXPECT_EQ(paid->PendingSats, c.pending);
        ForgeQuoteState(mint, c.state);
        wallet->SetClockForTest([] { return WallClock() + kUnansweredMeltGrace + 1; });
        ASSERT_TRUE(wallet->Settle(ctx));
        wallet->SetClockForTest(WallClock);
        auto w = Reopen();
        EXPECT_EQ(w->Pending(), c.pending);
        EXPECT_EQ(w->Balance(), 100u - c.pending);
        EXPECT_EQ(Spent(w->StateForTest()), 0u);
        // The mint's UNPAID frees them.
        mint.Call("DELETE", "/_admin/inject");
        ForgeQuoteState(mint, "UNPAID");
        ASSERT_TRUE(wallet->Settle(ctx));
        EXPECT_EQ(Reopen()->Balance(), 100u);
        mint.Call("DELETE", "/_admin/inject");
    }
    ExpectMoneyInvariant();
}

// An in-flight record of a kind this program does not know (a newer one
// wrote it, say) is neither resolved nor dropped: Settle leaves the file's
// text as it was, and the record's inputs count as pending. The same record
// as a swap is resolved, its unspent inputs back.
TEST_F(Pay, SettleLeavesARecordOfAnUnknownKindAsItIs)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    State& s = wallet->StateForTest();
    std::vector<Proof>& held = s.Proofs[mint.Url()];
    ASSERT_FALSE(held.empty());
    s.InFlight.push_back(Inflight{.Kind = "refund", .Mint = mint.Url(), .Keyset = held[0].ID, .Inputs = held});
    held.clear();
    ASSERT_TRUE(wallet->Save());
    const std::string before = EncodeState(Reopen()->StateForTest());

    ASSERT_TRUE(wallet->Settle(ctx));
    auto w = Reopen();
    EXPECT_EQ(EncodeState(w->StateForTest()), before);
    EXPECT_EQ(w->Pending(), 100u);
    EXPECT_EQ(w->Balance(), 0u);

    ASSERT_EQ(wallet->StateForTest().InFlight.size(), 1u);
    wallet->StateForTest().InFlight[0].Kind = "swap";
    ASSERT_TRUE(wallet->Save());
    ASSERT_TRUE(wallet->Settle(ctx));
    w = Reopen();
    EXPECT_EQ(w->Balance(), 100u);
    EXPECT_EQ(w->Pending(), 0u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, UnpaidMeltWhoseInputsCannotBeCheckedShowsThemPending)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    Inject(mint, "POST", "/v1/checkstate", 503, "<html>busy</html>");
    auto paid = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "UNPAID"}}));
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_FALSE(paid->Paid);
    EXPECT_EQ(paid->State, "UNPAID") << "the state the mint gave";
    EXPECT_EQ(paid->PendingSats, 62u);
    EXPECT_EQ(paid->Balance + paid->PendingSats, 100u);
    ASSERT_TRUE(wallet->Settle(ctx));
    EXPECT_EQ(Reopen()->Balance(), 100u);
    ExpectMoneyInvariant();
}

// The file cannot be written once the mint has paid (a full disk, say).
std::atomic<bool> g_disk_full{false};
base::Status FullDisk(std::string_view step)
{
    if (g_disk_full && step == "write") return base::Fail(base::ErrorKind::Io, "write: No space left on device");
    return {};
}

TEST_F(Pay, PaymentTheFileCannotRecordIsReportedAsMade)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    wallet->SetAfterSaveHookForTest([](std::string_view point) {
        if (point == "melt-pending") g_disk_full = true;
    });
    fs::SetStepHookForTesting(FullDisk);
    auto paid = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "PAID"}, {"fee_paid", 1}}));
    fs::SetStepHookForTesting(nullptr);
    g_disk_full = false;
    wallet->SetAfterSaveHookForTest(nullptr);
    ASSERT_FALSE(paid);
    const UnrecordedPayment* unrecorded = AsUnrecordedPayment(paid.error());
    ASSERT_NE(unrecorded, nullptr) << paid.error().message();
    EXPECT_FALSE(unrecorded->MeltQuote.empty());
    EXPECT_EQ(paid.error().message().rfind("the invoice was paid, but the wallet could not record the payment (", 0),
              0u)
        << paid.error().message();
    EXPECT_NE(paid.error().message().find("No space left on device"), std::string::npos);
    EXPECT_EQ(Reopen()->Pending(), 62u) << "the file keeps the inputs pending";
    ASSERT_TRUE(wallet->Settle(ctx));
    auto w = Reopen();
    EXPECT_EQ(Spent(w->StateForTest()), 61u);
    EXPECT_EQ(w->Balance(), 39u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, SwapsIntoExactInputsAndBooksTheChange)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));  // 4 + 32 + 64
    // Amount 60, fee reserve 2 (the sandbox's minimum): need 62. The 64 is
    // swapped into 2+4+8+16+32 and 2 of change; one blank output carries
    // the 1 sat of fee change.
    const std::string bolt11 = Invoice(60, json::Value{{"outcome", "PAID"}, {"fee_paid", 1}});
    auto paid = wallet->Pay(ctx, bolt11);
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    EXPECT_EQ(paid->State, "PAID");
    EXPECT_EQ(paid->Amount, 60u);
    EXPECT_EQ(paid->Fee, 1u);
    EXPECT_FALSE(paid->Preimage.empty());
    EXPECT_EQ(paid->Balance, 39u);

    auto swaps = Requests(mint, "/v1/swap");
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(Amounts(swaps[0]["outputs"]), (std::vector<uint64_t>{2, 4, 8, 16, 32, 2}));
    EXPECT_EQ(Amounts(swaps[0]["inputs"]), (std::vector<uint64_t>{64}));
    auto melts = Requests(mint, "/v1/melt/bolt11");
    ASSERT_EQ(melts.size(), 1u);
    EXPECT_EQ(Amounts(melts[0]["outputs"]), (std::vector<uint64_t>{0}));

    auto w = Reopen();
    ASSERT_TRUE(w->StateForTest().Spends);
    ASSERT_EQ(w->StateForTest().Spends->size(), 1u);
    EXPECT_EQ((*w->StateForTest().Spends)[0].Sats, 61u);
    EXPECT_EQ(w->Balance(), 39u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, ExactInputsNeedNoSwap)
{
    ASSERT_NO_FATAL_FAILURE(Fund(62));  // 2 + 4 + 8 + 16 + 32
    auto paid = wallet->Pay(ctx, Invoice(60));
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    EXPECT_TRUE(Requests(mint, "/v1/swap").empty());
    EXPECT_EQ(paid->Balance + paid->Amount + paid->Fee, 62u);
    ExpectMoneyInvariant();
}

// A payment on a wallet not loaded yet reads the file under its own lock,
// and asks the mint nothing when that load holds less than it needs; a
// wallet without a file gets Open's refusal and no lock file.
TEST_F(Pay, PaysOnOneLoadOnlyWhenItHoldsEnough)
{
    ASSERT_NO_FATAL_FAILURE(Fund(62));
    const std::string invoice = Invoice(60);
    auto unloaded = Wallet::At(Path(), key);

    auto short_of = unloaded->PayExactIfHolds(ctx, invoice, /*expected=*/60, /*need=*/63);
    ASSERT_TRUE(short_of) << short_of.error().message();
    EXPECT_FALSE(short_of->has_value());
    EXPECT_TRUE(Requests(mint, "/v1/melt/quote/bolt11").empty());

    auto paid = unloaded->PayExactIfHolds(ctx, invoice, /*expected=*/60, /*need=*/60);
    ASSERT_TRUE(paid) << paid.error().message();
    ASSERT_TRUE(paid->has_value());
    EXPECT_TRUE((*paid)->Paid);
    EXPECT_EQ((*paid)->Balance + (*paid)->Amount + (*paid)->Fee, 62u);

    const std::string missing = (std::filesystem::path(Path()).parent_path() / "missing.json").string();
    auto none = Wallet::At(missing, key)->PayExactIfHolds(ctx, invoice, /*expected=*/0, /*need=*/1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), kNotSetUp);
    EXPECT_FALSE(std::filesystem::exists(missing + ".lock"));
    ExpectMoneyInvariant();
}

TEST_F(Pay, BlankOutputsFollowTheFeeReserve)
{
    ASSERT_NO_FATAL_FAILURE(Fund(200));
    struct Case {
        uint64_t reserve;
        size_t blanks;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 2}, Case{4, 2}, Case{5, 3}}) {
        SCOPED_TRACE(c.reserve);
        mint.Call("DELETE", "/_admin/requests");
        auto paid = wallet->Pay(ctx, Invoice(5, json::Value{{"outcome", "PAID"}, {"fee_reserve", c.reserve}}));
        ASSERT_TRUE(paid) << paid.error().message();
        auto melts = Requests(mint, "/v1/melt/bolt11");
        ASSERT_EQ(melts.size(), 1u);
        EXPECT_EQ(melts[0]["outputs"].size(), c.blanks);
    }
    ExpectMoneyInvariant();
}

TEST_F(Pay, RefusalsChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(Fund(200));
    const std::string before = EncodeState(Reopen()->StateForTest());
    struct Case {
        const char* name;
        uint64_t amount;
        uint64_t expected;
        std::string message;
    };
    const Case cases[] = {
        {"expected amount differs", 50, 49, "invoice is for 50 sats, expected 49"},
        {"over the per-payment limit", 99, 0,
         "payment of 101 sats exceeds the per-payment limit of 100 sats (the wallet owner can raise it with: "
         "larkpost wallet limits)"},
        {"not enough money", 220, 0, "insufficient balance: need 223 sats (amount 220 + fee reserve 3), have 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto paid = wallet->PayExact(ctx, Invoice(c.amount), c.expected);
        ASSERT_FALSE(paid);
        EXPECT_EQ(paid.error().message(), c.message);
        EXPECT_EQ(EncodeState(Reopen()->StateForTest()), before);
    }
    EXPECT_TRUE(Requests(mint, "/v1/swap").empty());
    EXPECT_TRUE(Requests(mint, "/v1/melt/bolt11").empty());
    ExpectMoneyInvariant();
}

TEST_F(Pay, PendingThenPaidBooksTheTrueCost)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    auto first = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "PENDING"}}));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->Paid);
    EXPECT_EQ(first->State, "PENDING");
    EXPECT_EQ(first->Balance, 38u) << "the 62 sats of inputs are pending";
    auto w = Reopen();
    EXPECT_EQ(w->Pending(), 62u);
    EXPECT_EQ(w->BalanceAt(MakePendingKey(mint.Url(), first->MeltQuote)), 62u);

    // Still pending: Settle changes nothing.
    ASSERT_TRUE(wallet->Settle(ctx));
    EXPECT_EQ(Reopen()->Pending(), 62u);

    mint.Call("POST", "/_admin/melt/" + first->MeltQuote + "/resolve", json::Value{{"paid", true}, {"fee_paid", 0}});
    ASSERT_TRUE(wallet->Settle(ctx));
    w = Reopen();
    EXPECT_EQ(w->Pending(), 0u);
    // The 2 sats of fee reserve come back as change (NUT-08) even though the
    // payment settled after the melt call returned.
    EXPECT_EQ(w->Balance(), 40u);
    EXPECT_EQ(Spent(w->StateForTest()), 60u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, PendingThenUnpaidPutsTheInputsBack)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    auto first = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "PENDING"}}));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->State, "PENDING");
    mint.Call("POST", "/_admin/melt/" + first->MeltQuote + "/resolve", json::Value{{"paid", false}});
    ASSERT_TRUE(wallet->Settle(ctx));
    auto w = Reopen();
    EXPECT_EQ(w->Balance(), 100u);
    EXPECT_EQ(w->Pending(), 0u);
    EXPECT_EQ(Spent(w->StateForTest()), 0u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, UnpaidMeltRestoresTheInputs)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    auto paid = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "UNPAID"}}));
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_FALSE(paid->Paid);
    EXPECT_EQ(paid->State, "UNPAID");
    EXPECT_EQ(paid->Balance, 100u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, FailedPaymentIsAnErrorWithTheInputsBack)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    auto paid = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "FAILED"}}));
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error().message().rfind("payment failed: mint: 400", 0), 0u) << paid.error().message();
    EXPECT_TRUE(AsMintError(paid.error())) << "the mint's refusal stays inspectable";
    EXPECT_EQ(Reopen()->Balance(), 100u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, LostMeltAnswerStaysPendingUntilSettled)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    // The mint pays and books, then drops the connection.
    auto paid = wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "DROP"}, {"fee_paid", 1}}));
    ASSERT_TRUE(paid) << "no answer is no failure: the mint may be paying; " << paid.error().message();
    EXPECT_FALSE(paid->Paid);
    EXPECT_EQ(paid->State, "PENDING");
    EXPECT_FALSE(paid->MeltQuote.empty());
    EXPECT_EQ(paid->Balance, 38u);
    auto w = Reopen();
    EXPECT_EQ(w->Pending(), 62u) << "no answer: the inputs are neither spendable nor gone";
    ASSERT_TRUE(wallet->Settle(ctx));
    w = Reopen();
    EXPECT_EQ(w->Pending(), 0u);
    EXPECT_EQ(Spent(w->StateForTest()), 61u) << "the change comes back through NUT-09 restore";
    EXPECT_EQ(w->Balance(), 39u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, DroppedSwapAndMintAnswersAreRecovered)
{
    // The mint signs, then drops the connection: NUT-09 finds the outputs.
    mint.Call("POST", "/_admin/drop-after", json::Value{{"path", "/v1/mint/bolt11"}, {"method", "POST"}});
    const std::string q = PaidQuote(100);
    auto minted = wallet->MintPaidQuote(ctx, mint.Url(), q, 100, false);
    ASSERT_TRUE(minted) << minted.error().message();
    EXPECT_EQ(*minted, 100u);
    EXPECT_EQ(Reopen()->Balance(), 100u);

    mint.Call("POST", "/_admin/drop-after", json::Value{{"path", "/v1/swap"}, {"method", "POST"}});
    auto paid = wallet->Pay(ctx, Invoice(60));
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error().message().rfind("swap failed: ", 0), 0u) << paid.error().message();
    auto w = Reopen();
    EXPECT_EQ(w->Balance(), 100u) << "the swapped proofs replace the spent inputs";
    EXPECT_TRUE(w->StateForTest().InFlight.empty());
    auto again = wallet->Pay(ctx, Invoice(60));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->Paid);
    ExpectMoneyInvariant();
}

TEST_F(Pay, QuoteFoundIssuedIsMarkedWithoutProofs)
{
    const std::string q = PaidQuote(10);
    ASSERT_TRUE(wallet->MintPaidQuote(ctx, mint.Url(), q, 10, false));
    // A second wallet instance that lost the mark meets code 20002.
    auto w = Reopen();
    w->StateForTest().Claimed.clear();
    ASSERT_TRUE(w->Save());
    auto again = w->MintPaidQuote(ctx, mint.Url(), q, 10, false);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 0u);
    EXPECT_TRUE(Reopen()->StateForTest().Claimed.contains(mint.Url() + "|" + q));
    // Marked: no further request.
    mint.Call("DELETE", "/_admin/requests");
    auto third = wallet->MintPaidQuote(ctx, mint.Url(), q, 10, false);
    ASSERT_TRUE(third);
    EXPECT_TRUE(Requests(mint, "/v1/mint/bolt11").empty());
    ExpectMoneyInvariant();
}

TEST_F(Pay, RestoreFromTheKeyAfterTheFileIsLost)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    ASSERT_TRUE(wallet->Pay(ctx, Invoice(60, json::Value{{"outcome", "PAID"}, {"fee_paid", 1}})));
    const auto counters = Reopen()->StateForTest().Counters;
    std::filesystem::remove(Path());

    auto fresh = Wallet::Create(ctx, Path(), key, mint.Url());
    ASSERT_TRUE(fresh);
    auto restored = (*fresh)->Restore(ctx);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->Sats, 39u);
    auto w = Reopen();
    EXPECT_EQ(w->Balance(), 39u);
    EXPECT_EQ(w->StateForTest().Counters, counters) << "counters move past every output used";
    // And the wallet goes on without meeting "outputs already signed".
    ASSERT_NO_FATAL_FAILURE(Fund(5));
    EXPECT_EQ(Reopen()->Balance(), 44u);
}

TEST_F(Pay, NewWalletOnUsedCountersRepairsThemAndMints)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    std::filesystem::remove(Path());
    auto fresh = Wallet::Create(ctx, Path(), key, mint.Url());
    ASSERT_TRUE(fresh);
    // Counter 0 was used: the mint refuses the outputs (10002); the wallet
    // finds its old proofs and goes on past them.
    const std::string q = PaidQuote(7);
    auto minted = (*fresh)->MintPaidQuote(ctx, mint.Url(), q, 7, false);
    ASSERT_TRUE(minted) << minted.error().message();
    EXPECT_EQ(*minted, 7u);
    EXPECT_EQ(Reopen()->Balance(), 107u);
    ExpectMoneyInvariant();
}

TEST_F(Pay, RestoreReplacesAHeldProofTheMintDidNotSign)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    // A proof booked from a forged answer: the secret of a real output, a
    // point the mint never made (the generator).
    auto w = Reopen();
    auto& held = w->StateForTest().Proofs[mint.Url()];
    ASSERT_FALSE(held.empty());
    const Proof real = held[0];
    held[0].C = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    ASSERT_TRUE(w->Save());
    w.reset();

    auto restored = wallet->Restore(ctx);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->Sats, real.Amount);
    w = Reopen();
    EXPECT_EQ(w->Balance(), 100u);
    const auto& now = w->StateForTest().Proofs[mint.Url()];
    const auto it = std::find_if(now.begin(), now.end(), [&](const Proof& p) { return p.Secret == real.Secret; });
    ASSERT_NE(it, now.end());
    EXPECT_EQ(it->C, real.C);
    // The real proof spends.
    auto paid = wallet->Pay(ctx, Invoice(97, json::Value{{"outcome", "PAID"}, {"fee_paid", 0}}));
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    ExpectMoneyInvariant();
}

// A proxy between wallet and mint forges the blind signatures of minting,
// swap and melt change (or the change alone), while the mint's NUT-09
// record passes unchanged. Whatever it does, the wallet never holds more
// than the mint issued and has not seen spent, and once settled its books
// match the mint's exactly.
class Forged : public WalletAtMint, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        WalletAtMint::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(
            proxy.StartScript(testkit::kSourceDir + "/tests/testkit/forge_proxy.mjs", {mint.Url(), GetParam()}));
        wallet.reset();
        std::filesystem::remove(Path());
        auto w = Wallet::Create(ctx, Path(), key, proxy.Url());
        ASSERT_TRUE(w) << w.error().message();
        wallet = std::move(*w);
    }
    void TearDown() override
    {
        proxy.Stop();
        WalletAtMint::TearDown();
    }

    void ExpectNoMoreThanIssued()
    {
        json::Value ledger = mint.Call("GET", "/_admin/ledger");
        const json::Value& t = ledger.contains("totals") ? ledger["totals"] : ledger;
        auto w = Reopen();
        ASSERT_TRUE(w);
        EXPECT_LE(w->Balance() + w->Pending(), t["outstanding"].get<uint64_t>()) << EncodeState(w->StateForTest());
    }

    testkit::SandboxProcess proxy;
};

TEST_P(Forged, NothingTheMintDidNotIssueIsBooked)
{
    const std::string id = PaidQuote(100);
    auto minted = wallet->MintPaidQuote(ctx, proxy.Url(), id, 100, /*locked=*/false);
    ASSERT_NO_FATAL_FAILURE(ExpectNoMoreThanIssued());
    // The mint's record holds the real signatures: the forged answer is
    // replaced by them, not merely refused.
    ASSERT_TRUE(minted) << minted.error().message();
    EXPECT_EQ(*minted, 100u);

    // Swapped into exact inputs; the 8 sats of fee reserve, none used, come
    // back as one change signature for three blank outputs, which leaves
    // room for an invented one.
    auto paid = wallet->Pay(
        ctx, Invoice(60, json::Value{{"outcome", "PAID"}, {"fee_paid", 0}, {"fee_reserve", 8}}));
    ASSERT_NO_FATAL_FAILURE(ExpectNoMoreThanIssued());
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    EXPECT_EQ(paid->Fee, 0u);
    EXPECT_EQ(paid->Balance, 40u);

    ASSERT_TRUE(wallet->Settle(ctx));
    ExpectMoneyInvariant();
}

INSTANTIATE_TEST_SUITE_P(Pay, Forged,
                         ::testing::Values("amount_x1024", "amount_x2p20", "generator", "keyset", "dleq",
                                           "change_2p40", "change_invent"));

class PayWithFees : public WalletAtMint {
protected:
    std::vector<std::string> MintFlags() const override { return {"--input-fee-ppk", "100"}; }
};

TEST_F(PayWithFees, InputFeesAreCountedAndBooked)
{
    ASSERT_NO_FATAL_FAILURE(Fund(255));  // eight proofs: 1 + 2 + ... + 128
    auto paid = wallet->Pay(ctx, Invoice(20, json::Value{{"outcome", "PAID"}, {"fee_paid", 0}}));
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    EXPECT_GE(paid->Fee, 1u) << "at least one input fee";
    // What the agent is told it paid is what the wallet booked.
    EXPECT_EQ(paid->Amount + paid->Fee, Spent(Reopen()->StateForTest()));
    EXPECT_EQ(paid->Balance, 255u - paid->Amount - paid->Fee);
    ExpectMoneyInvariant();
}

// The swap's own input fee is part of what the limits see: at need 23 (20 +
// reserve 2 + one input fee), the swap of the 128 proof costs one sat more.
TEST_F(PayWithFees, LimitsCountTheSwapFee)
{
    ASSERT_NO_FATAL_FAILURE(Fund(255));
    struct Case {
        const char* name;
        Limits limits;
        std::string refusal;  // empty: paid
    };
    const Case cases[] = {
        {"per payment", {23, 1000}, "payment of 24 sats exceeds the per-payment limit of 23 sats (the wallet owner can raise it with: larkpost "
                                    "wallet limits)"},
        {"per day", {100, 23}, "payment of 24 sats would exceed the daily limit of 23 sats (0 used in the last 24 h)"},
        {"at the limit", {24, 24}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wallet->Update(ctx, [&](Wallet& w) {
            w.StateForTest().Limits = c.limits;
            return w.Save();
        }));
        auto paid = wallet->Pay(ctx, Invoice(20, json::Value{{"outcome", "PAID"}, {"fee_reserve", 2}}));
        if (c.refusal.empty()) {
            ASSERT_TRUE(paid) << paid.error().message();
            EXPECT_TRUE(paid->Paid);
            EXPECT_EQ(Spent(Reopen()->StateForTest()), paid->Amount + paid->Fee);
        } else {
            ASSERT_FALSE(paid);
            EXPECT_EQ(paid.error().message(), c.refusal);
            EXPECT_TRUE(Requests(mint, "/v1/swap").empty());
        }
    }
    ExpectMoneyInvariant();
}

// Above the principal's threshold a payment goes out only approved up to its
// whole cost (the swap's input fee included); the refusal comes before any
// swap or melt and carries what the principal is shown.
TEST_F(PayWithFees, AboveTheThresholdOnlyWhatWasApprovedIsPaid)
{
    ASSERT_NO_FATAL_FAILURE(Fund(255));
    struct Case {
        const char* name;
        uint64_t threshold;
        uint64_t approved;
        std::string refusal;  // empty: paid
    };
    // 20 sats, a reserve of 2, the melt inputs' fee of 1 and the swap's fee
    // of 1 cost 24 (as in the limits).
    const Case cases[] = {
        {"not approved", 20, 0, "payment of 24 sats is above the 20-sat threshold of payments the principal approves"},
        {"approved below the cost", 20, 23,
         "payment of 24 sats is above the 20-sat threshold of payments the principal approves (approved up to 23 "
         "sats: the cost rose since)"},
        {"approved at the cost", 20, 24, ""},
        {"the principal pays", 20, kPrincipalPays, ""},
        {"a cost at the threshold needs nothing", 24, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wallet->SetLimits(ctx, std::nullopt, std::nullopt, std::optional<uint64_t>{c.threshold}));
        mint.Call("DELETE", "/_admin/requests");
        const std::string before = EncodeState(Reopen()->StateForTest());
        const std::string bolt11 = Invoice(20, json::Value{{"outcome", "PAID"}, {"fee_reserve", 2}});
        auto paid = wallet->PayExact(ctx, bolt11, /*expected=*/0, c.approved);
        if (c.refusal.empty()) {
            ASSERT_TRUE(paid) << paid.error().message();
            EXPECT_TRUE(paid->Paid);
            continue;
        }
        ASSERT_FALSE(paid);
        EXPECT_EQ(paid.error().message(), c.refusal);
        EXPECT_TRUE(paid.error().Is(base::ErrorKind::Refused));
        const ApprovalNeeded* asked = AsApprovalNeeded(paid.error());
        ASSERT_NE(asked, nullptr);
        auto inv = DecodeInvoice(bolt11);
        ASSERT_TRUE(inv);
        EXPECT_EQ(std::tie(asked->Amount, asked->FeeReserve, asked->SwapFee, asked->Cost, asked->Threshold,
                           asked->PerPayment),
                  std::make_tuple(uint64_t{20}, uint64_t{2}, uint64_t{1}, uint64_t{24}, uint64_t{20}, uint64_t{100}));
        EXPECT_EQ(asked->LeftToday, 1000 - Spent(Reopen()->StateForTest()));
        EXPECT_EQ(asked->Description, inv->Description);
        EXPECT_EQ(asked->Payee, inv->Payee);
        EXPECT_EQ(EncodeState(Reopen()->StateForTest()), before);
        EXPECT_TRUE(Requests(mint, "/v1/swap").empty());
        EXPECT_TRUE(Requests(mint, "/v1/melt/bolt11").empty());
    }
    ExpectMoneyInvariant();
}

// The threshold is a member of the file only while set: a file that never
// had one, or had it removed, reads and writes as before it existed.
TEST_F(Pay, TheThresholdIsInTheFileOnlyWhileSet)
{
    const std::string original = EncodeState(Reopen()->StateForTest());
    EXPECT_EQ(original.find("confirm_above"), std::string::npos);
    ASSERT_TRUE(wallet->SetLimits(ctx, std::nullopt, std::nullopt, std::optional<uint64_t>{500}));
    auto set = Reopen();
    EXPECT_EQ(set->Limits().ConfirmAbove, std::optional<uint64_t>{500});
    EXPECT_NE(EncodeState(set->StateForTest()).find("\"confirm_above_sats\": 500"), std::string::npos);
    // Other limits change without touching it.
    ASSERT_TRUE(wallet->SetLimits(ctx, 90, std::nullopt));
    EXPECT_EQ(Reopen()->Limits().ConfirmAbove, std::optional<uint64_t>{500});
    ASSERT_TRUE(wallet->SetLimits(ctx, 100, std::nullopt, std::optional<uint64_t>{}));
    EXPECT_EQ(EncodeState(Reopen()->StateForTest()), original);
}

// A swap's exact inputs carry an input fee at the melt too: they are made
// worth the amount, the reserve and that fee, split finer where the fee of
// one more proof makes the sum come out (at 1,000 ppk, 41 + 2 goes out as
// 48 = 16 + 8 + 8 + 8 + 8, whose 5 sats of fee leave 43). Each payment
// below swaps, and all of them go through at each fee.
class PayWithInputFees : public WalletAtMint, public ::testing::WithParamInterface<uint64_t> {
protected:
    std::vector<std::string> MintFlags() const override { return {"--input-fee-ppk", std::to_string(GetParam())}; }
};

TEST_P(PayWithInputFees, SwappedInputsCoverTheMeltsFee)
{
    ASSERT_NO_FATAL_FAILURE(Fund(255));
    ASSERT_TRUE(wallet->SetLimits(ctx, 1000, 1000));
    uint64_t spent = 0;
    for (const uint64_t amount : {20, 41, 100}) {
        SCOPED_TRACE(amount);
        auto paid = wallet->Pay(ctx, Invoice(amount, json::Value{{"outcome", "PAID"}, {"fee_paid", 0}}));
        ASSERT_TRUE(paid) << paid.error().message();
        ASSERT_TRUE(paid->Paid);
        EXPECT_EQ(paid->Amount, amount);
        spent += paid->Amount + paid->Fee;
        EXPECT_EQ(Spent(Reopen()->StateForTest()), spent) << "what the agent is told is what was booked";
        EXPECT_EQ(paid->Balance, 255 - spent);
    }
    EXPECT_EQ(Asked("/v1/swap"), 3u);
    ExpectMoneyInvariant();
}

INSTANTIATE_TEST_SUITE_P(Ppk, PayWithInputFees, ::testing::Values(uint64_t{100}, uint64_t{1000}, uint64_t{2500}));

TEST_F(PayWithFees, RotatedKeysetStillPays)
{
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    mint.Call("POST", "/_admin/keysets/rotate", json::Value{{"input_fee_ppk", 0}});
    mint.Call("DELETE", "/_admin/requests");
    auto paid = wallet->Pay(ctx, Invoice(30));
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_TRUE(paid->Paid);
    // The kept listing still named the old keyset: the mint refused the
    // swap's outputs on it, and the payment went through on a fresh listing.
    EXPECT_EQ(Asked("/v1/keysets"), 1u);
    EXPECT_EQ(Asked("/v1/melt/quote/bolt11"), 2u);
    // The change is signed on the new active keyset.
    auto w = Reopen();
    EXPECT_EQ(w->StateForTest().Counters.size(), 2u);
    ExpectMoneyInvariant();
}

// A refusal saying the kept keyset listing is stale (NUT-00 12001, 12002,
// 11002) is followed by a fresh listing and, once the mint's records show
// the inputs unspent, one more try of the payment; any other refusal is
// reported as it is.
TEST_F(Pay, StaleKeysetRefusalsAreRetriedOnceOnAFreshListing)
{
    struct Case {
        const char* name;
        const char* path;
        int64_t code;
        uint64_t invoice;  // 60 swaps first; 98 melts the 100 sats as they are
        size_t tries;
    };
    const Case cases[] = {
        {"swap: keyset unknown", "/v1/swap", 12001, 60, 2},
        {"swap: keyset inactive", "/v1/swap", 12002, 60, 2},
        {"swap: unbalanced", "/v1/swap", 11002, 60, 2},
        {"melt: keyset inactive", "/v1/melt/bolt11", 12002, 98, 2},
        {"melt: unbalanced", "/v1/melt/bolt11", 11002, 98, 2},
        {"swap: another refusal", "/v1/swap", 11006, 60, 1},
        {"melt: another refusal", "/v1/melt/bolt11", 11006, 98, 1},
    };
    ASSERT_NO_FATAL_FAILURE(Fund(100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wallet->ActiveKeyset(ctx, mint.Url()));  // a listing kept
        mint.Call("DELETE", "/_admin/requests");
        Inject(mint, "POST", c.path, 400, json::Value{{"detail", "refused"}, {"code", c.code}}, /*times=*/0);
        auto paid = wallet->Pay(ctx, Invoice(c.invoice));
        mint.Call("DELETE", "/_admin/inject");
        ASSERT_FALSE(paid);
        EXPECT_TRUE(IsMintCode(paid.error(), c.code)) << paid.error().message();
        // One melt quote per try, and one fresh listing before the second.
        EXPECT_EQ(Asked("/v1/melt/quote/bolt11"), c.tries);
        EXPECT_EQ(Asked("/v1/keysets"), c.tries - 1);
        EXPECT_EQ(Asked("/v1/melt/bolt11"), c.invoice == 98 ? c.tries : 0u);
        EXPECT_EQ(wallet->Balance(), 100u);
        EXPECT_EQ(wallet->Pending(), 0u);
        // The listing the last refusal came from is not kept either.
        mint.Call("DELETE", "/_admin/requests");
        ASSERT_TRUE(wallet->ActiveKeyset(ctx, mint.Url()));
        EXPECT_EQ(Asked("/v1/keysets"), c.tries - 1);
    }
    ExpectMoneyInvariant();
}

class LegacyLock : public WalletAtMint {
protected:
    std::vector<std::string> MintFlags() const override { return {"--nut20-legacy"}; }
};

TEST_F(LegacyLock, LockedQuoteFallsBackToTheLegacySignatureOnce)
{
    const std::string q = PaidQuote(13, /*locked=*/true);
    auto minted = wallet->MintPaidQuote(ctx, mint.Url(), q, 13, /*locked=*/true);
    ASSERT_TRUE(minted) << minted.error().message();
    EXPECT_EQ(*minted, 13u);
    auto mints = Requests(mint, "/v1/mint/bolt11");
    ASSERT_EQ(mints.size(), 2u);
    EXPECT_NE(mints[0]["signature"], mints[1]["signature"]);
    EXPECT_EQ(mints[0]["outputs"], mints[1]["outputs"]) << "the same outputs, signed the legacy way";
    EXPECT_EQ(Amounts(mints[1]["outputs"]), (std::vector<uint64_t>{1, 4, 8}));
    ExpectMoneyInvariant();
}

}  // namespace
}  // namespace larkpost::cashu::wallet
