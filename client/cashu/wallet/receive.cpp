// Receiving: minting the paid quotes that the Lightning-address service
// lists for the agent (NUT-04, NUT-20 for locked quotes).
#include <set>

#include "client/cashu/wallet/wallet.h"
#include "client/cashu/zapdock.h"
#include "internal/http/escape.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;

ClaimResult Wallet::Claim(const base::Ctx& ctx, const Zapdock& zapdock)
{
    ClaimResult result;
    auto quotes = zapdock.Quotes(ctx, /*since=*/0);
    if (!quotes) {
        result.Err = std::move(quotes.error());
        return result;
    }
    // One look at the marks for the whole list; MintPaidQuote looks again
    // under its own lock.
    std::set<std::string> marked;
    {
        auto held = lock(ctx);
        if (!held) {
            result.Err = std::move(held.error());
            return result;
        }
        if (auto st = reload(); !st) {
            result.Err = std::move(st.error());
            return result;
        }
        for (const auto& [key, at] : S.Claimed) marked.insert(key);
    }
    for (const auto& q : *quotes) {
        if (marked.contains(ClaimKey(q.MintURL, q.QuoteID)) || q.State != "PAID") continue;
        const std::string url = http::WithoutTrailingSlashes(q.MintURL);
        auto minted = MintPaidQuote(ctx, url, q.QuoteID, q.Amount, q.Locked);
        if (!minted) {
            if (!result.Err) result.Err = Error::Wrap("claim " + q.QuoteID + ": ", std::move(minted.error()));
            continue;
        }
        if (*minted > 0) {
            result.Sats += *minted;
            result.Quotes += 1;
        }
    }
    return result;
}

Result<uint64_t> Wallet::MintPaidQuote(const base::Ctx& ctx, const std::string& mint_url, const std::string& quote_id,
                                       uint64_t amount, bool locked)
{
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto st = reload(); !st) return tl::unexpected(std::move(st.error()));
    return mintPaidQuoteLocked(ctx, mint_url, quote_id, amount, locked, /*retried=*/false);
}

// MintPaidQuote, under the wallet lock from load to last save:
//
//   earlier attempt in flight? ─► NUT-09 ─► booked + marked
//   outputs + inflight entry (saved) ─► mint ─┬─ signatures ─► proofs + mark (saved)
//                                             ├─ issued ─► NUT-09 for these outputs ─► booked + mark (saved)
//                                             ├─ expired ─► mark (saved)
//                                             ├─ outputs already signed ─► counters repaired, once more
//                                             └─ no answer ─► NUT-09 now, or the entry waits for Settle
Result<uint64_t> Wallet::mintPaidQuoteLocked(const base::Ctx& ctx, const std::string& mint_url,
                                             const std::string& quote_id, uint64_t amount, bool locked,
                                             bool retried)
{
    const std::string claim = mint_url + "|" + quote_id;
    if (S.Claimed.contains(claim)) return uint64_t{0};

    // An earlier attempt whose answer was lost: the mint may have signed its
    // outputs, and this quote must not be marked before they are found.
    const uint64_t before = BalanceAt(mint_url);
    bool earlier = false;
    for (const Inflight& r : std::vector<Inflight>(S.InFlight)) {
        if (r.Kind != "mint" || r.Claim != claim) continue;
        earlier = true;
        if (!resolveInflight(ctx, r)) {
            return base::Fail(ErrorKind::Transport, "quote " + quote_id + ": the mint cannot yet say what became of an earlier attempt");
        }
    }
    if (earlier) {
        if (auto st = Save("mint-recovered"); !st) return tl::unexpected(std::move(st.error()));
        if (S.Claimed.contains(claim)) return BalanceAt(mint_url) - before;
    }

    auto active = activeKeyset(ctx, mint_url);
    if (!active) return tl::unexpected(std::move(active.error()));
    Inflight record{.Kind = "mint", .Mint = mint_url, .Quote = quote_id, .Claim = claim};
    auto outs = outputs(active->keys, Split(amount), &record, "mint-outputs");
    if (!outs) return tl::unexpected(std::move(outs.error()));
    const std::vector<BlindedMessage> messages = msgs(*outs);

    std::string signature;
    if (locked) {
        auto sig = SignMintQuote(m_sk, quote_id, messages);
        if (!sig) return tl::unexpected(std::move(sig.error()));
        signature = std::move(*sig);
    }
    const Mint& client = mint(mint_url);
    auto sigs = client.MintTokens(ctx, quote_id, messages, signature);
    if (!sigs && locked && IsMintCode(sigs.error(), kQuoteSignatureInvalid)) {
        // NUT-20: mints that predate the current message accept only the
        // legacy one.
        auto legacy = SignMintQuoteLegacy(m_sk, quote_id, messages);
        if (!legacy) return tl::unexpected(std::move(legacy.error()));
        sigs = client.MintTokens(ctx, quote_id, messages, *legacy);
    }
    if (!sigs) {
        Error err = std::move(sigs.error());
        if (AsMintError(err)) {
            if (IsMintCode(err, kQuoteAlreadyIssued) || IsMintCode(err, kQuoteExpired)) {
                // Finished at the mint. If it was this wallet that got the
                // signatures and lost the answer, they are on record there
                // (NUT-09); the quote is marked only once that is known.
                if (!resolveInflight(ctx, record)) {
                    return tl::unexpected(Error::Wrap("quote " + quote_id + " is finished at the mint, and its outputs cannot be checked yet: ", std::move(err)));
                }
                // Issued, but not to these outputs: perhaps to those of an
                // attempt whose record is gone (Settle found nothing signed
                // while the mint still held that request). A scan of the
                // keyset finds them.
                if (IsMintCode(err, kQuoteAlreadyIssued) && BalanceAt(mint_url) == before) {
                    repairCounters(ctx, mint_url, active->keys);
                }
                S.Claimed[claim] = Now();
                (void)Save("mint-finished");
                return BalanceAt(mint_url) - before;
            }
            // Refused: nothing was signed for these outputs.
            dropInflight(record);
            if (IsMintCode(err, kOutputsAlreadySigned) && !retried) {
                repairCounters(ctx, mint_url, active->keys);
                (void)Save("mint-refused");
                return mintPaidQuoteLocked(ctx, mint_url, quote_id, amount, locked, /*retried=*/true);
            }
            (void)Save("mint-refused");
            return tl::unexpected(std::move(err));
        }
        // No answer: the mint may have signed. Ask it now; if it cannot
        // tell, the entry waits for Settle or the next attempt.
        if (resolveInflight(ctx, record)) {
            (void)Save("mint-recovered");
            if (S.Claimed.contains(claim)) return BalanceAt(mint_url) - before;
        }
        return tl::unexpected(std::move(err));
    }
    if (sigs->size() < outs->size()) {
        // Answered short: the rest may still be on record at the mint.
        if (resolveInflight(ctx, record)) {
            (void)Save("mint-recovered");
            if (S.Claimed.contains(claim)) return BalanceAt(mint_url) - before;
        }
        return base::Fail(ErrorKind::Decode, "mint answered " + std::to_string(sigs->size()) + " signatures for " +
                                                 std::to_string(outs->size()) + " outputs");
    }
    auto proofs = acceptSigned(ctx, active->keys, *outs, *sigs, record);
    if (!proofs) return tl::unexpected(std::move(proofs.error()));
    dropInflight(record);
    addProofs(mint_url, *proofs);
    S.Claimed[claim] = Now();
    if (auto st = Save("minted"); !st) return tl::unexpected(std::move(st.error()));
    return Sum(*proofs);
}

}  // namespace larkpost::cashu::wallet
