// The mint client against the sandbox mint (sandbox/mint/server.js), whose
// curve work is @cashu/cashu-ts': our outputs, quote signatures and proofs
// have to satisfy an independent implementation, and its ledger has to show
// that every sat issued is accounted for.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "client/cashu/crypto.h"
#include "client/cashu/derive.h"
#include "client/cashu/keyset.h"
#include "client/cashu/mint.h"
#include "internal/json/json.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "tests/client/cashu/testkit.h"
#include "tests/testkit/sandbox.h"

namespace larkpost::cashu {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using base::ErrorKind;
using json::Value;

// One output waiting for its signature: what went to the mint and what
// unblinds the answer.
struct Outputs {
    std::vector<BlindedMessage> msgs;
    std::vector<Derived> secrets;
};

std::string Sha256Hex(const std::vector<uint8_t>& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
    return nostr::HexEncode({md, len});
}

uint64_t Total(const std::vector<Proof>& proofs)
{
    uint64_t sum = 0;
    for (const auto& p : proofs) sum += p.Amount;
    return sum;
}

class SandboxMint : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = testkit::SandboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override { m_mint.Stop(); }

    // Starts `node sandbox/mint/server.js` and reads the {"url"} line.
    void StartMint(std::vector<std::string> flags = {})
    {
        ASSERT_NO_FATAL_FAILURE(m_mint.Start("mint", flags));
        m_url = m_mint.Url();
    }

    // A raw call to the sandbox: its admin API, or a Cashu endpoint the
    // client has no operation for.
    Value Call(const std::string& method, const std::string& path, const Value& body = nullptr)
    {
        return m_mint.Call(method, path, body);
    }

    Mint NewClient() { return NewMint(m_url + "/"); }

    // Fetches and verifies the keys of every listed keyset.
    void LoadKeysets(const Mint& mint)
    {
        auto keysets = mint.Keysets(ctx);
        ASSERT_TRUE(keysets) << keysets.error().message();
        // The sandbox lists an older inactive keyset first, then the active one.
        ASSERT_EQ(keysets->size(), 2u);
        EXPECT_FALSE((*keysets)[0].Active);
        ASSERT_TRUE((*keysets)[1].Active);
        for (const auto& ks : *keysets) {
            auto keys = mint.Keys(ctx, ks.ID);
            ASSERT_TRUE(keys) << keys.error().message();
            EXPECT_EQ(keys->ID, ks.ID);
            EXPECT_EQ(keys->Unit, "sat");
            EXPECT_EQ(keys->Keys.size(), 64u);
            EXPECT_TRUE(VerifyKeysetID(*keys, ks.InputFeePPK));
            m_keys[ks.ID] = *keys;
        }
        m_active = (*keysets)[1].ID;
    }

    // Deterministic outputs on the active keyset, from the wallet's seed and
    // its counter.
    Outputs MakeOutputs(const std::vector<uint64_t>& amounts)
    {
        Outputs out;
        for (uint64_t amount : amounts) {
            auto d = DeriveV2(m_seed.Bytes(), m_active, m_counter++);
            EXPECT_TRUE(d) << d.error().message();
            if (!d) continue;
            auto B_ = Blind(d->Secret, d->R);
            EXPECT_TRUE(B_) << B_.error().message();
            if (!B_) continue;
            out.msgs.push_back({amount, m_active, B_->Hex()});
            out.secrets.push_back(std::move(*d));
        }
        return out;
    }

    // Turns the mint's blind signatures into proofs with the keyset's keys.
    std::vector<Proof> Unblinded(const std::vector<BlindSignature>& sigs, const Outputs& outs)
    {
        std::vector<Proof> proofs;
        EXPECT_LE(sigs.size(), outs.secrets.size());
        for (size_t i = 0; i < sigs.size() && i < outs.secrets.size(); ++i) {
            const auto& keys = m_keys[sigs[i].ID].Keys;
            auto k = keys.find(std::to_string(sigs[i].Amount));
            EXPECT_NE(k, keys.end()) << "no key for amount " << sigs[i].Amount;
            if (k == keys.end()) continue;
            auto K = parsePub(k->second);
            auto C_ = parsePub(sigs[i].C);
            EXPECT_TRUE(K && C_);
            if (!K || !C_) continue;
            auto C = Unblind(*C_, outs.secrets[i].R, *K);
            EXPECT_TRUE(C);
            if (!C) continue;
            proofs.push_back({sigs[i].Amount, sigs[i].ID, outs.secrets[i].Secret, C->Hex()});
        }
        return proofs;
    }

    // A mint quote locked (NUT-20) to the wallet key, paid through the admin
    // API. Quotes are made by the Lightning-address service in production,
    // so the client has no call for it.
    std::string PaidLockedQuote(uint64_t amount)
    {
        const std::string pubkey =
            testing::PubOf(std::vector<uint8_t>(m_key.bytes().begin(), m_key.bytes().end())).Hex();
        Value q = Call("POST", "/v1/mint/quote/bolt11", Value{{"amount", amount}, {"unit", "sat"}, {"pubkey", pubkey}});
        if (!q.is_object()) return {};
        EXPECT_EQ(q["pubkey"], pubkey);
        const std::string id = q["quote"].get<std::string>();
        Value paid = Call("POST", "/_admin/mint-quotes/" + id + "/pay");
        EXPECT_EQ(paid["state"], "PAID");
        return id;
    }

    std::vector<std::string> Ys(const std::vector<Proof>& proofs)
    {
        std::vector<std::string> out;
        for (const auto& p : proofs) {
            auto y = Y(p.Secret);
            EXPECT_TRUE(y);
            if (y) out.push_back(*y);
        }
        return out;
    }

    base::Ctx ctx = Context::Background();
    std::string m_url;
    nostr::SecretKey m_key = nostr::SecretKey::Generate();
    Seed m_seed = SeedFromNostrKey(m_key.bytes());
    uint64_t m_counter = 0;
    std::string m_active;
    std::map<std::string, KeysetKeys> m_keys;

private:
    testkit::SandboxProcess m_mint;
};

TEST_F(SandboxMint, MintSwapCheckAndMeltRoundTrip)
{
    ASSERT_NO_FATAL_FAILURE(StartMint());
    const Mint mint = NewClient();
    ASSERT_NO_FATAL_FAILURE(LoadKeysets(mint));

    // Mint 100 sat on a locked quote.
    const std::string quote = PaidLockedQuote(100);
    ASSERT_FALSE(quote.empty());
    Outputs minted_outs = MakeOutputs({64, 32, 4});
    auto sig = SignMintQuote(m_key, quote, minted_outs.msgs);
    ASSERT_TRUE(sig) << sig.error().message();
    auto minted = mint.MintTokens(ctx, quote, minted_outs.msgs, *sig);
    ASSERT_TRUE(minted) << minted.error().message();
    ASSERT_EQ(minted->size(), 3u);
    for (size_t i = 0; i < minted->size(); ++i) {
        EXPECT_EQ((*minted)[i].Amount, minted_outs.msgs[i].Amount);
        EXPECT_EQ((*minted)[i].ID, m_active);
    }
    const std::vector<Proof> first = Unblinded(*minted, minted_outs);
    ASSERT_EQ(Total(first), 100u);

    // The quote is used up now.
    Outputs again = MakeOutputs({64, 32, 4});
    auto resig = SignMintQuote(m_key, quote, again.msgs);
    ASSERT_TRUE(resig);
    auto reminted = mint.MintTokens(ctx, quote, again.msgs, *resig);
    ASSERT_FALSE(reminted);
    EXPECT_TRUE(IsMintCode(reminted.error(), 20002)) << reminted.error().message();

    // Swap: the mint verifies every proof we unblinded.
    Outputs swap_outs = MakeOutputs({32, 16, 4, 32, 8, 4, 4});
    auto swapped = mint.Swap(ctx, first, swap_outs.msgs);
    ASSERT_TRUE(swapped) << swapped.error().message();
    std::vector<Proof> second = Unblinded(*swapped, swap_outs);
    ASSERT_EQ(second.size(), 7u);
    ASSERT_EQ(Total(second), 100u);
    auto respent = mint.Swap(ctx, first, MakeOutputs({64, 32, 4}).msgs);
    ASSERT_FALSE(respent);
    EXPECT_TRUE(IsMintCode(respent.error(), 11001)) << respent.error().message();

    // NUT-07 states of the spent and the fresh proofs.
    std::vector<std::string> ys = Ys(first);
    const std::vector<std::string> fresh_ys = Ys(second);
    ys.insert(ys.end(), fresh_ys.begin(), fresh_ys.end());
    auto states = mint.CheckState(ctx, ys);
    ASSERT_TRUE(states) << states.error().message();
    ASSERT_EQ(states->size(), 10u);
    for (size_t i = 0; i < ys.size(); ++i) EXPECT_EQ((*states)[ys[i]], i < first.size() ? "SPENT" : "UNSPENT") << i;

    // Melt 50 sat with two blank outputs; the route costs 1 of the 2 sat
    // reserve, so 1 sat comes back as NUT-08 change.
    Value invoice = Call("POST", "/_admin/invoice", Value{{"amount", 50}});
    ASSERT_TRUE(invoice.is_object());
    const std::string bolt11 = invoice["bolt11"].get<std::string>();
    Call("POST", "/_admin/melt-outcome", Value{{"bolt11", bolt11}, {"outcome", "PAID"}, {"fee_paid", 1}});
    auto mq = mint.NewMeltQuote(ctx, bolt11);
    ASSERT_TRUE(mq) << mq.error().message();
    EXPECT_EQ(mq->Amount, 50u);
    EXPECT_EQ(mq->FeeReserve, 2u);
    EXPECT_EQ(mq->State, "UNPAID");
    EXPECT_GT(mq->Expiry, 0);
    EXPECT_EQ(mq->Preimage, "");

    const std::vector<Proof> melt_inputs(second.begin(), second.begin() + 3);  // 32 + 16 + 4
    const std::vector<Proof> kept(second.begin() + 3, second.end());           // 32 + 8 + 4 + 4
    ASSERT_EQ(Total(melt_inputs), 52u);
    Outputs blanks = MakeOutputs({0, 0});
    auto melted = mint.Melt(ctx, mq->Quote, melt_inputs, blanks.msgs);
    ASSERT_TRUE(melted) << melted.error().message();
    EXPECT_EQ(melted->Quote, mq->Quote);
    EXPECT_EQ(melted->State, "PAID");
    // The preimage is the invoice's: it hashes to the payment hash.
    auto preimage = nostr::HexDecode(melted->Preimage);
    ASSERT_TRUE(preimage) << melted->Preimage;
    EXPECT_EQ(Sha256Hex(*preimage), invoice["payment_hash"].get<std::string>());
    ASSERT_EQ(melted->Change.size(), 1u);
    EXPECT_EQ(melted->Change[0].Amount, 1u);
    const std::vector<Proof> change = Unblinded(melted->Change, blanks);
    ASSERT_EQ(Total(change), 1u);

    auto reported = mint.MeltQuoteState(ctx, mq->Quote);
    ASSERT_TRUE(reported) << reported.error().message();
    EXPECT_EQ(reported->State, "PAID");
    EXPECT_EQ(reported->Preimage, melted->Preimage);
    EXPECT_EQ(reported->Amount, 50u);

    // A melt without change outputs goes out with "outputs": [].
    Value invoice2 = Call("POST", "/_admin/invoice", Value{{"amount", 40}});
    ASSERT_TRUE(invoice2.is_object());
    auto mq2 = mint.NewMeltQuote(ctx, invoice2["bolt11"].get<std::string>());
    ASSERT_TRUE(mq2) << mq2.error().message();
    auto melted2 = mint.Melt(ctx, mq2->Quote, kept, {});
    ASSERT_TRUE(melted2) << melted2.error().message();
    EXPECT_EQ(melted2->State, "PAID");
    EXPECT_TRUE(melted2->Change.empty());

    Value log = Call("GET", "/_admin/requests");
    const Value* last_melt = nullptr;
    for (const auto& r : log["requests"]) {
        if (r["path"] == "/v1/mint/quote/bolt11") continue;  // made by the test itself
        EXPECT_EQ(r["headers"]["user-agent"], "larkpost-wallet") << r["path"];
        if (r["path"] == "/v1/melt/bolt11") last_melt = &r;
    }
    ASSERT_NE(last_melt, nullptr);
    auto body = json::Parse((*last_melt)["body"].get<std::string>());
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->contains("outputs"));
    EXPECT_TRUE((*body)["outputs"].is_array() && (*body)["outputs"].empty()) << (*last_melt)["body"];

    // The change is good money: the mint takes it in a swap.
    Outputs change_outs = MakeOutputs({1});
    auto change_swapped = mint.Swap(ctx, change, change_outs.msgs);
    ASSERT_TRUE(change_swapped) << change_swapped.error().message();
    const std::vector<Proof> held = Unblinded(*change_swapped, change_outs);

    // The mint's books: what is still out is exactly what we hold.
    Value ledger = Call("GET", "/_admin/ledger");
    ASSERT_TRUE(ledger.is_object());
    EXPECT_EQ(ledger["issued"].get<int64_t>() - ledger["spent"].get<int64_t>(), static_cast<int64_t>(Total(held)));
    EXPECT_EQ(ledger["outstanding"], Total(held));
    EXPECT_EQ(ledger["pending"], 0);
    EXPECT_EQ(ledger["lightning_out"], 90);
    EXPECT_EQ(ledger["balanced"], true);
    auto final_states = mint.CheckState(ctx, Ys(held));
    ASSERT_TRUE(final_states);
    EXPECT_EQ(final_states->begin()->second, "UNSPENT");
}

std::vector<uint64_t> PowersOfTwo(uint64_t amount)
{
    std::vector<uint64_t> out;
    for (uint64_t bit = 1; amount != 0; bit <<= 1) {
        if (amount & bit) out.push_back(bit);
        amount &= ~bit;
    }
    return out;
}

// Several amounts through mint and swap, each proof checked by the mint.
TEST_F(SandboxMint, RoundTripsOfVariousAmounts)
{
    ASSERT_NO_FATAL_FAILURE(StartMint());
    const Mint mint = NewClient();
    ASSERT_NO_FATAL_FAILURE(LoadKeysets(mint));
    uint64_t held = 0;
    for (const uint64_t amount : {uint64_t{1}, uint64_t{37}, uint64_t{1000}, uint64_t{65535}, uint64_t{1} << 30}) {
        SCOPED_TRACE(amount);
        const std::string quote = PaidLockedQuote(amount);
        ASSERT_FALSE(quote.empty());
        Outputs outs = MakeOutputs(PowersOfTwo(amount));
        auto sig = SignMintQuote(m_key, quote, outs.msgs);
        ASSERT_TRUE(sig);
        auto minted = mint.MintTokens(ctx, quote, outs.msgs, *sig);
        ASSERT_TRUE(minted) << minted.error().message();
        const std::vector<Proof> proofs = Unblinded(*minted, outs);
        ASSERT_EQ(Total(proofs), amount);

        // Largest pieces first this time, and one piece split in two.
        std::vector<uint64_t> split = PowersOfTwo(amount);
        std::reverse(split.begin(), split.end());
        if (split.back() > 1) {
            split.back() /= 2;
            split.push_back(split.back());
        }
        Outputs swap_outs = MakeOutputs(split);
        auto swapped = mint.Swap(ctx, proofs, swap_outs.msgs);
        ASSERT_TRUE(swapped) << swapped.error().message();
        const std::vector<Proof> fresh = Unblinded(*swapped, swap_outs);
        ASSERT_EQ(Total(fresh), amount);
        auto states = mint.CheckState(ctx, Ys(fresh));
        ASSERT_TRUE(states);
        for (const auto& [y, state] : *states) EXPECT_EQ(state, "UNSPENT") << y;
        held += amount;
    }
    Value ledger = Call("GET", "/_admin/ledger");
    EXPECT_EQ(ledger["issued"].get<uint64_t>() - ledger["spent"].get<uint64_t>(), held);
    EXPECT_EQ(ledger["balanced"], true);
}

// A mint checks the quote signature in one message form only; the other
// form is refused with code 20008, recognisable through wrappers, and the
// matching form then mints.
TEST_F(SandboxMint, QuoteSignatureFormsAndCode20008)
{
    for (const bool legacy_mint : {true, false}) {
        SCOPED_TRACE(legacy_mint ? "mint accepting only the legacy form" : "mint accepting only the current form");
        TearDown();
        ASSERT_NO_FATAL_FAILURE(StartMint(legacy_mint ? std::vector<std::string>{"--nut20-legacy"}
                                                      : std::vector<std::string>{}));
        m_keys.clear();
        const Mint mint = NewClient();
        ASSERT_NO_FATAL_FAILURE(LoadKeysets(mint));
        const std::string quote = PaidLockedQuote(24);
        ASSERT_FALSE(quote.empty());
        Outputs outs = MakeOutputs({16, 8});

        auto current = SignMintQuote(m_key, quote, outs.msgs);
        auto legacy = SignMintQuoteLegacy(m_key, quote, outs.msgs);
        auto stranger = SignMintQuote(nostr::SecretKey::Generate(), quote, outs.msgs);
        ASSERT_TRUE(current && legacy && stranger);
        const std::string& wrong_form = legacy_mint ? *current : *legacy;
        const std::string& right_form = legacy_mint ? *legacy : *current;

        // The other form, a key the quote is not locked to, no signature.
        for (const std::string& refused_sig : {wrong_form, *stranger, std::string{}}) {
            auto refused = mint.MintTokens(ctx, quote, outs.msgs, refused_sig);
            ASSERT_FALSE(refused);
            const Error wrapped = Error::Wrap("mint quote " + quote + ": ", refused.error());
            auto me = AsMintError(wrapped);
            ASSERT_TRUE(me.has_value()) << wrapped.message();
            EXPECT_EQ(me->Code, 20008);
            EXPECT_EQ(me->Status, 400);
            EXPECT_FALSE(me->Detail.empty());
            EXPECT_TRUE(IsMintCode(wrapped, 20008));
            EXPECT_EQ(refused.error().message(), me->Message());
        }

        auto minted = mint.MintTokens(ctx, quote, outs.msgs, right_form);
        ASSERT_TRUE(minted) << minted.error().message();
        EXPECT_EQ(Total(Unblinded(*minted, outs)), 24u);
    }
}

// Refusals and broken answers as a real server sends them.
TEST_F(SandboxMint, InjectedAnswers)
{
    ASSERT_NO_FATAL_FAILURE(StartMint());
    const Mint mint = NewClient();
    const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";

    Call("POST", "/_admin/inject",
         Value{{"path", "/v1/keysets"}, {"status", 502}, {"body", "\n" + page + "\n"}, {"contentType", "text/html"}});
    auto html = mint.Keysets(ctx);
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().message(), "mint: 502 " + page + " (code 0)");

    Call("POST", "/_admin/inject", Value{{"path", "/v1/swap"}, {"status", 400}, {"body", Value{{"code", 20008}}}});
    auto no_detail = mint.Swap(ctx, {}, {});
    ASSERT_FALSE(no_detail);
    EXPECT_EQ(no_detail.error().message(), R"(mint: 400 {"code":20008} (code 20008))");
    EXPECT_TRUE(IsMintCode(no_detail.error(), 20008));

    Call("POST", "/_admin/inject",
         Value{{"path", "/v1/keysets"}, {"status", 200}, {"body", Value{{"keysets", Value::array()}}}, {"oversize", true}});
    auto oversize = mint.Keysets(ctx);
    ASSERT_FALSE(oversize);
    EXPECT_EQ(oversize.error().kind(), ErrorKind::Decode) << oversize.error().message();

    Call("POST", "/_admin/inject", Value{{"path", "/v1/melt/quote/bolt11/*"}, {"status", 200}, {"drop", true}});
    auto dropped = mint.MeltQuoteState(ctx, "mq");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::Transport) << dropped.error().message();

    // The sandbox's own refusal of an unknown keyset (code 12001).
    const std::string unknown = "01" + std::string(64, 'a');
    auto keys = mint.Keys(ctx, unknown);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(IsMintCode(keys.error(), 12001)) << keys.error().message();
    // A long hex run in a mint's text is never quoted: it may be one of the
    // wallet's secrets sent back, and a version-01 id looks like one.
    EXPECT_EQ(keys.error().message(), "mint: 400 keyset [hex] is not known (code 12001)");
}

}  // namespace
}  // namespace larkpost::cashu
