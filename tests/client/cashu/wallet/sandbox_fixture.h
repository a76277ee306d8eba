// A wallet in a temporary directory against a fresh sandbox mint, with the
// money invariant read from the mint's ledger.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/cashu/wallet/wallet.h"
#include "internal/nostr/keys.h"
#include "tests/testkit/sandbox.h"

namespace larkpost::cashu::wallet::testing {

class WalletAtMint : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = testkit::SandboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::temp_directory_path() /
                ("larkpost-wallet-" + std::string{info->test_suite_name()} + "-" + info->name() + "-" +
                 std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        ASSERT_NO_FATAL_FAILURE(mint.Start("mint", MintFlags()));
        auto w = Wallet::Create(ctx, Path(), key, mint.Url());
        ASSERT_TRUE(w) << w.error().message();
        wallet = std::move(*w);
        // The process keeps a mint's keysets by URL; a port may come round
        // again within one test binary.
        KeysetsOf(wallet->MintClient(mint.Url())).ClearForTest();
    }
    void TearDown() override
    {
        mint.Stop();
        std::filesystem::remove_all(m_dir);
    }
    virtual std::vector<std::string> MintFlags() const { return {}; }

    std::string Path() const { return (m_dir / "wallet.json").string(); }

    // A paid mint quote; locked (NUT-20) to the wallet's key when asked.
    std::string PaidQuote(uint64_t amount, bool locked = false)
    {
        json::Value body{{"amount", amount}, {"unit", "sat"}};
        if (locked) body["pubkey"] = "02" + *nostr::PublicKeyHex(key);
        json::Value q = mint.Call("POST", "/v1/mint/quote/bolt11", body);
        if (!q.is_object()) return {};
        const std::string id = q["quote"].get<std::string>();
        mint.Call("POST", "/_admin/mint-quotes/" + id + "/pay");
        return id;
    }

    // Mints a paid quote of amount into the wallet.
    void Fund(uint64_t amount)
    {
        const std::string id = PaidQuote(amount);
        auto got = wallet->MintPaidQuote(ctx, mint.Url(), id, amount, /*locked=*/false);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(*got, amount);
    }

    // An invoice the mint's fake Lightning node will pay as scripted.
    std::string Invoice(uint64_t amount, json::Value script = nullptr)
    {
        json::Value inv = mint.Call("POST", "/_admin/invoice", json::Value{{"amount", amount}});
        const std::string bolt11 = inv["bolt11"].get<std::string>();
        if (!script.is_null()) {
            script["bolt11"] = bolt11;
            mint.Call("POST", "/_admin/melt-outcome", script);
        }
        return bolt11;
    }

    // The wallet as a fresh operation would see it.
    std::unique_ptr<Wallet> Reopen()
    {
        auto w = Wallet::Open(Path(), key);
        EXPECT_TRUE(w) << w.error().message();
        return w ? std::move(*w) : nullptr;
    }

    // How many requests the mint received on path (any method, bodies or not).
    size_t Asked(const std::string& path)
    {
        size_t n = 0;
        const json::Value log = mint.Call("GET", "/_admin/requests");
        for (const auto& r : log["requests"]) n += r["path"] == path;
        return n;
    }

    static uint64_t Spent(const State& s)
    {
        uint64_t total = 0;
        if (s.Spends) {
            for (const auto& sp : *s.Spends) total += sp.Sats;
        }
        return total;
    }

    // Every sat the mint issued and that is not spent is in the wallet, as
    // spendable or pending proofs; what it paid out is what it booked.
    void ExpectMoneyInvariant()
    {
        auto w = Reopen();
        ASSERT_TRUE(w);
        json::Value ledger = mint.Call("GET", "/_admin/ledger");
        ASSERT_TRUE(ledger.is_object());
        const json::Value& t = ledger.contains("totals") ? ledger["totals"] : ledger;
        EXPECT_EQ(t["outstanding"].get<uint64_t>(), w->Balance() + w->Pending()) << json::Dump(t);
        EXPECT_EQ(t["wallet_spends"].get<uint64_t>(), Spent(w->StateForTest())) << json::Dump(t);
        EXPECT_TRUE(w->StateForTest().InFlight.empty()) << EncodeState(w->StateForTest());
    }

    base::Ctx ctx = base::Context::Background();
    nostr::SecretKey key = nostr::SecretKey::Generate();
    testkit::SandboxProcess mint;
    std::unique_ptr<Wallet> wallet;
    std::filesystem::path m_dir;
};

}  // namespace larkpost::cashu::wallet::testing
