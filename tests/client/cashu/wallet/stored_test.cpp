// Stored proofs: which proofs a save moves out, what the wallet file lists of
// them, the checks on every read, and operations at a mint that read only
// the files they spend from.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/cashu/hash.h"
#include "client/cashu/wallet/wallet.h"
#include "internal/nostr/hex.h"
#include "tests/client/cashu/wallet/file_fixture.h"
#include "tests/client/cashu/wallet/sandbox_fixture.h"

namespace larkpost::cashu::wallet {
namespace {

namespace stdfs = std::filesystem;

std::string digestOf(const std::string& text)
{
    return nostr::HexEncode(sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

// The names in a wallet's directory of stored proofs.
std::set<std::string> filesIn(const std::string& wallet_path)
{
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(StoredDir(wallet_path), ec)) out.insert(e.path().filename().string());
    return out;
}

std::set<std::string> namedBy(const State& s)
{
    std::set<std::string> out;
    for (const auto& e : s.Stored) out.insert(e.SHA256 + ".json");
    return out;
}

// Proofs as "amount/secret", sorted: what is held, wherever it is kept.
std::vector<std::string> held(const std::vector<Proof>& proofs)
{
    std::vector<std::string> out;
    for (const auto& p : proofs) out.push_back(std::to_string(p.Amount) + "/" + p.Secret);
    std::sort(out.begin(), out.end());
    return out;
}

class StoredFile : public testing::WalletInDir {
protected:
    // A wallet of n proofs under kMint, amounts 1, 2, 4, ... 64 over and
    // over, and three pending ones; saved with a limit of hot proofs a key.
    std::unique_ptr<Wallet> Saved(size_t n, size_t hot)
    {
        auto made = Wallet::Create(ctx, Path(), key, kMint);
        EXPECT_TRUE(made) << made.error().message();
        if (!made) return nullptr;
        auto w = std::move(*made);
        w->SetHotProofsForTest(hot);
        State& s = w->StateForTest();
        for (size_t i = 0; i < n; ++i) {
            s.Proofs[kMint].push_back(Proof{uint64_t{1} << (i % 7), i % 3 == 0 ? "01b" : "01a",
                                            "secret-" + std::to_string(i), "02" + std::to_string(i)});
        }
        for (int i = 0; i < 3; ++i) {
            s.Proofs[kPending].push_back(Proof{1, "01a", "pending-" + std::to_string(i), "03"});
        }
        m_all = held(s.Proofs[kMint]);
        EXPECT_TRUE(w->Save());
        return w;
    }

    static constexpr const char* kMint = "http://mint.example";
    static constexpr const char* kPending = "http://mint.example#pending:q1";
    std::vector<std::string> m_all;
};

// Past the limit the smallest proofs go out in files of half the limit,
// named by their content, private, and listed with their figures; balances
// and counts read from the list stay those of every proof, the pending ones
// stay in the file, and a fresh open reads back every proof once.
TEST_F(StoredFile, ASaveMovesTheSmallestOutAndListsThem)
{
    auto w = Saved(40, 8);
    ASSERT_TRUE(w);
    const State& s = w->StateForTest();
    const size_t in_file = s.Proofs.at(kMint).size();
    EXPECT_GT(in_file, 4u);
    EXPECT_LE(in_file, 8u);
    ASSERT_EQ(s.Stored.size(), (40 - in_file) / 4);
    EXPECT_EQ(s.Proofs.at(kPending).size(), 3u) << "pending proofs are never stored";

    uint64_t smallest_kept = UINT64_MAX;
    for (const auto& p : s.Proofs.at(kMint)) smallest_kept = std::min(smallest_kept, p.Amount);
    EXPECT_EQ(filesIn(Path()), namedBy(s));
    for (const auto& e : s.Stored) {
        EXPECT_EQ(e.Key, kMint);
        EXPECT_EQ(e.Count, 4u);
        const stdfs::path file = stdfs::path{StoredDir(Path())} / (e.SHA256 + ".json");
        EXPECT_EQ(digestOf(testing::ReadText(file)), e.SHA256);
        EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
        for (const auto& a : e.Amounts) EXPECT_LE(a.Amount, smallest_kept) << "the smallest go first";
    }
    EXPECT_EQ(stdfs::status(StoredDir(Path())).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

    uint64_t sum = 0;
    for (size_t i = 0; i < 40; ++i) sum += uint64_t{1} << (i % 7);
    auto opened = Wallet::Open(Path(), key);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ((*opened)->Balance(), sum);
    EXPECT_EQ((*opened)->BalanceAt(kMint), sum);
    EXPECT_EQ((*opened)->Pending(), 3u);
    EXPECT_EQ((*opened)->ProofsAt(kMint), 40u);
    auto totals = Wallet::QuickTotals(Path(), key);
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->Balance, sum);
    auto all = (*opened)->AllProofs();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(held(all->at(kMint)), m_all);

    // Saving again with nothing changed writes no other file.
    ASSERT_TRUE((*opened)->Save());
    EXPECT_EQ(filesIn(Path()), namedBy(s));
}

// Up to the limit a wallet keeps the single file, byte for byte as before:
// no member for stored proofs and no directory.
TEST_F(StoredFile, AtTheLimitNothingIsStored)
{
    auto w = Saved(kHotProofs, kHotProofs);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->StateForTest().Stored.empty());
    EXPECT_FALSE(stdfs::exists(StoredDir(Path())));
    const std::string text = testing::ReadText(Path());
    EXPECT_EQ(text.find("\"stored\""), std::string::npos);
    EXPECT_EQ(EncodeState(w->StateForTest()), text);
}

// What the wallet file lists is checked when it is opened, and a stored
// file against its entry on every read; errors say which entry and what is
// wrong, and never quote a proof.
TEST_F(StoredFile, EveryReadIsChecked)
{
    struct Case {
        const char* name;
        // Changes the stored files or the wallet file's list.
        std::function<void(const std::string& dir, State& listed)> damage;
        bool open_fails;  // else AllProofs does
        std::string error;
    };
    const auto first = [](const std::string& dir, const State& s) {
        return stdfs::path{dir} / (s.Stored[0].SHA256 + ".json");
    };
    const std::vector<Case> cases = {
        {"file missing", [&](const std::string& dir, State& s) { stdfs::remove(first(dir, s)); }, false,
         "wallet file: stored, entry 1 ("},
        {"a byte changed",
         [&](const std::string& dir, State& s) {
             std::string t = testing::ReadText(first(dir, s));
             t[t.find("secret-")] = 'S';
             testing::WriteText(first(dir, s), t);
         },
         false, "the content does not match its name"},
        {"another key's proofs under a true name",
         [&](const std::string& dir, State& s) {
             std::string t = testing::ReadText(first(dir, s));
             t.replace(t.find(kMint), std::string_view{kMint}.size(), "http://other.example");
             s.Stored[0].SHA256 = digestOf(t);
             testing::WriteText(stdfs::path{dir} / (s.Stored[0].SHA256 + ".json"), t);
         },
         false, "holds the proofs of another key"},
        {"figures that add up but are not the file's",
         [](const std::string&, State& s) {
             s.Stored[0].Amounts[0].Count += 1;
             s.Stored[0].Count += 1;
             s.Stored[0].Sats += s.Stored[0].Amounts[0].Amount;
         },
         false, "does not hold what the wallet file lists"},
        {"a name that is a path", [](const std::string&, State& s) { s.Stored[0].SHA256 = "../../wallet"; }, true,
         "wallet file: stored, entry 1: sha256 is not 64 lower-case hex digits"},
        {"a pending key", [](const std::string&, State& s) { s.Stored[0].Key = kPending; }, true,
         "wallet file: stored, entry 1: stored proofs go under a mint URL"},
        {"a file named twice", [](const std::string&, State& s) { s.Stored[1].SHA256 = s.Stored[0].SHA256; }, true,
         "wallet file: stored, entry 2: names the file of an earlier entry"},
        {"sats that do not add up", [](const std::string&, State& s) { s.Stored[0].Sats += 1; }, true,
         "wallet file: stored, entry 1: proofs and sats do not match its amounts"},
        {"amounts out of order",
         [](const std::string&, State& s) {
             auto& a = s.Stored[0].Amounts;
             ASSERT_GE(a.size(), 2u);
             std::reverse(a.begin(), a.end());
         },
         true, "wallet file: stored, entry 1: amounts are not in ascending order"},
        {"an amount of no proofs", [](const std::string&, State& s) { s.Stored[0].Amounts.back().Count = 0; }, true,
         "wallet file: stored, entry 1: amounts, entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir);
        auto w = Saved(24, 4);
        ASSERT_TRUE(w);
        ASSERT_GE(w->StateForTest().Stored.size(), 2u);
        State listed = w->StateForTest();
        c.damage(StoredDir(Path()), listed);
        testing::WriteText(Path(), EncodeState(listed));

        auto opened = Wallet::Open(Path(), key);
        std::string message;
        if (c.open_fails) {
            ASSERT_FALSE(opened);
            message = opened.error().message();
        } else {
            ASSERT_TRUE(opened) << opened.error().message();
            auto all = (*opened)->AllProofs();
            ASSERT_FALSE(all);
            message = all.error().message();
        }
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_EQ(message.find("secret-"), std::string::npos) << message;
    }
}

// ---- At a mint ------------------------------------------------------------------------

class Stored : public testing::WalletAtMint {
protected:
    void SetUp() override
    {
        testing::WalletAtMint::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wallet->SetHotProofsForTest(4);
        wallet->SetConsolidationForTest(0);
    }
};

// A payment the proofs in the file cannot cover reads stored files in,
// largest first, pays, and removes the files it read once the wallet file no
// longer names them. A file that nothing names and that it did not read (a
// crash before its wallet file landed, an older version) stays.
TEST_F(Stored, PaymentsReadStoredProofsAndRemoveOnlyWhatTheyRead)
{
    for (const uint64_t a : {1, 2, 4, 8, 1, 2, 4, 8, 16, 1, 2, 32}) ASSERT_NO_FATAL_FAILURE(Fund(a));
    {
        auto w = Reopen();
        ASSERT_FALSE(w->StateForTest().Stored.empty());
        EXPECT_EQ(w->Balance(), 81u);
        EXPECT_EQ(filesIn(Path()), namedBy(w->StateForTest()));
    }
    const std::string stray = std::string(64, '0') + ".json";
    testing::WriteText(stdfs::path{StoredDir(Path())} / stray, "{}");

    // 75 and a fee reserve: more than the four largest proofs, all the
    // file itself can hold, are worth.
    auto paid = wallet->Pay(ctx, Invoice(75));
    ASSERT_TRUE(paid) << paid.error().message();
    ASSERT_TRUE(paid->Paid) << paid->State;
    auto w = Reopen();
    EXPECT_EQ(paid->Balance, w->Balance());
    std::set<std::string> want = namedBy(w->StateForTest());
    want.insert(stray);
    EXPECT_EQ(filesIn(Path()), want);
    auto all = w->AllProofs();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(Sum(all->at(mint.Url())), w->Balance());
    ExpectMoneyInvariant();
}

// Consolidation counts the stored proofs too, and reads in the files that
// hold the smallest; Restore compares every proof held, stored ones
// included, so it finds nothing new in a wallet that has it all.
TEST_F(Stored, ConsolidationAndRestoreSeeStoredProofs)
{
    for (int i = 0; i < 9; ++i) ASSERT_NO_FATAL_FAILURE(Fund(1));
    ASSERT_FALSE(Reopen()->StateForTest().Stored.empty());
    auto restored = wallet->Restore(ctx);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->Sats, 0u);
    EXPECT_EQ(Reopen()->Balance(), 9u);
    EXPECT_EQ(Reopen()->ProofsAt(mint.Url()), 9u);

    wallet->SetConsolidationForTest(4);
    ASSERT_NO_FATAL_FAILURE(Fund(1));
    auto w = Reopen();
    EXPECT_EQ(w->Balance(), 10u);
    EXPECT_LT(w->ProofsAt(mint.Url()), 10u) << "the ten proofs of 1 sat were swapped into fewer";
    ExpectMoneyInvariant();
}

// A stored file that is gone (or damaged) does not stop a restore, whose
// work is to find lost proofs: its entry leaves the list, and the scan finds
// its proofs at the mint again, once.
TEST_F(Stored, RestoreFindsAgainWhatAnUnreadableFileHeld)
{
    for (int i = 0; i < 9; ++i) ASSERT_NO_FATAL_FAILURE(Fund(1));
    const State before = Reopen()->StateForTest();
    ASSERT_FALSE(before.Stored.empty());
    const StoredProofs lost = before.Stored.front();
    stdfs::remove(stdfs::path{StoredDir(Path())} / (lost.SHA256 + ".json"));
    ASSERT_FALSE(Reopen()->AllProofs());

    auto restored = wallet->Restore(ctx);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->Sats, lost.Sats);
    auto w = Reopen();
    EXPECT_EQ(w->Balance(), 9u);
    EXPECT_EQ(w->ProofsAt(mint.Url()), 9u);
    auto all = w->AllProofs();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(Sum(all->at(mint.Url())), 9u);
    ExpectMoneyInvariant();
}

}  // namespace
}  // namespace larkpost::cashu::wallet
