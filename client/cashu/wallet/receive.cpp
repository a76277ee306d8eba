// Receiving: minting the paid quotes that the Lightning-address service
// lists for the agent (NUT-04, NUT-20 for locked quotes).
#include <algorithm>
#include <cstdint>
#include <set>

#include "client/cashu/wallet/wallet.h"
#include "client/cashu/zapdock.h"
#include "internal/http/escape.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Keeps the newest `keep` marks; the oldest go first.
void pruneMarks(std::map<std::string, int64_t>& marks, size_t keep)
{
    if (marks.size() <= keep) return;
    std::vector<std::pair<int64_t, std::string>> by_age;
    by_age.reserve(marks.size());
    for (const auto& [key, at] : marks) by_age.emplace_back(at, key);
    std::sort(by_age.begin(), by_age.end());
    for (size_t i = 0; i + keep < by_age.size(); ++i) marks.erase(by_age[i].second);
}

void noteElsewhere(std::vector<ElsewhereQuotes>& out, const std::string& mint, uint64_t amount)
{
    for (ElsewhereQuotes& e : out) {
        if (e.Mint != mint) continue;
        e.Sats = e.Sats > UINT64_MAX - amount ? UINT64_MAX : e.Sats + amount;
        e.Quotes += 1;
        return;
    }
    out.push_back({mint, amount, 1});
}

}  // namespace

// Claim: list (no lock); nothing new listed, nothing more (see below);
// else under the lock for the rest, all before the deadline:
//
//   each PAID quote at an own mint, valid id, positive amount, unmarked
//     ─► mintPaidQuoteLocked (its own save points; a quote found finished
//        is only marked in memory)
//   ─► marks pruned to kMaxClaimMarks ─► one save of the marks
//
// The listing is the service's word: a quote elsewhere is never contacted
// (the key would sign there, and proofs of another mint are not this
// wallet's money), and ids and amounts are checked before anything is
// signed or asked.
ClaimResult Wallet::Claim(const base::Ctx& ctx, const Zapdock& zapdock, const std::vector<std::string>& own_mints)
{
    ClaimResult result;
    const base::Ctx bounded = base::Context::WithTimeout(ctx, m_claim_deadline);
    auto fail = [&result](Error err) {
        if (!result.Err) result.Err = std::move(err);
    };
    auto quotes = zapdock.Quotes(bounded, /*since=*/0);
    if (!quotes) {
        result.Err = std::move(quotes.error());
        return result;
    }
    // What the listing asks for, by quote, against the marks in m_state.
    enum class Listed { Other,
                        Elsewhere,
                        Malformed,
                        NoSats,
                        Marked,
                        ToMint };
    const auto own = [&] {
        std::set<std::string> urls{http::WithoutTrailingSlashes(m_state.Mint)};
        for (const auto& m : own_mints) urls.insert(http::WithoutTrailingSlashes(m));
        return urls;
    };
    const auto classify = [&](const ZapdockQuote& q, const std::set<std::string>& own_urls) {
        if (ParseQuoteState(q.State) != QuoteState::Paid) return Listed::Other;
        const std::string url = http::WithoutTrailingSlashes(q.MintURL);
        if (!own_urls.contains(url)) return Listed::Elsewhere;
        if (!ValidQuoteID(q.QuoteID)) return Listed::Malformed;
        if (q.Amount == 0) return Listed::NoSats;
        if (m_state.Claimed.contains(ClaimKey(url, q.QuoteID))) return Listed::Marked;
        return Listed::ToMint;
    };
    // What is only reported, never minted.
    const auto report = [&](const ZapdockQuote& q, Listed what) {
        if (what == Listed::Elsewhere) noteElsewhere(result.Elsewhere, http::WithoutTrailingSlashes(q.MintURL), q.Amount);
        if (what == Listed::Malformed) {
            // Not quoted back: it may be kilobytes of anything.
            fail(Error{ErrorKind::Invalid, "claim: a listed quote id is malformed (" +
                                               std::to_string(q.QuoteID.size()) + " characters); not minted"});
        }
        if (what == Listed::NoSats) fail(Error{ErrorKind::Invalid, "claim " + q.QuoteID + ": listed with 0 sats; not minted"});
    };

    // Nothing new listed: every paid quote at the wallet's own mints is
    // marked in the state this wallet loaded. A mark is only ever added,
    // or dropped past kMaxClaimMarks on purpose, so the file holds it too or
    // forgot it; the lock and a fresh load would find nothing to mint, and
    // an agent asking for its balance again and again reads the file once.
    if (m_loaded) {
        const std::set<std::string> own_urls = own();
        const bool anything = std::any_of(quotes->begin(), quotes->end(),
                                          [&](const ZapdockQuote& q) { return classify(q, own_urls) == Listed::ToMint; });
        if (!anything) {
            for (const auto& q : *quotes) report(q, classify(q, own_urls));
            return result;
        }
    }

    auto held = lock(bounded);
    if (!held) {
        result.Err = std::move(held.error());
        return result;
    }
    if (auto st = reload(); !st) {
        result.Err = std::move(st.error());
        return result;
    }
    const std::set<std::string> own_urls = own();

    m_claiming = true;
    m_marks_unsaved = false;
    size_t left = 0;  // quotes not tried because time ran out
    std::set<std::string> minted_at;
    for (const auto& q : *quotes) {
        const Listed what = classify(q, own_urls);
        if (what != Listed::ToMint) {
            report(q, what);
            continue;
        }
        if (bounded->Done()) {
            ++left;
            continue;
        }
        const std::string url = http::WithoutTrailingSlashes(q.MintURL);
        auto minted = mintPaidQuoteLocked(bounded, url, q.QuoteID, q.Amount, q.Locked, /*retried=*/false);
        if (!minted) {
            fail(Error::Wrap("claim " + q.QuoteID + ": ", std::move(minted.error())));
            continue;
        }
        if (*minted > 0) {
            result.Sats += *minted;
            result.Quotes += 1;
            minted_at.insert(url);
        }
    }
    m_claiming = false;
    if (left > 0) {
        fail(Error{ErrorKind::Transport, "claim: stopped after " + std::to_string(m_claim_deadline.count() / 1000) +
                                             " s with " + std::to_string(left) +
                                             " paid quotes left for the next collection"});
    }
    const size_t marks = m_state.Claimed.size();
    pruneMarks(m_state.Claimed, kMaxClaimMarks);
    if (m_marks_unsaved || m_state.Claimed.size() != marks) {
        if (auto st = Save("claimed"); !st) fail(std::move(st.error()));
    }
    m_marks_unsaved = false;
    for (const auto& url : minted_at) {
        if (!bounded->Done()) consolidate(bounded, url);
    }
    return result;
}

Result<uint64_t> Wallet::MintPaidQuote(const base::Ctx& ctx, const std::string& mint_url, const std::string& quote_id,
                                       uint64_t amount, bool locked)
{
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto st = reload(); !st) return tl::unexpected(std::move(st.error()));
    auto minted = mintPaidQuoteLocked(ctx, mint_url, quote_id, amount, locked, /*retried=*/false);
    if (minted && *minted > 0) consolidate(ctx, mint_url);
    return minted;
}

// MintPaidQuote, under the wallet lock from load to last save:
//
//   earlier attempt in flight? ─► NUT-09 ─► booked + marked
//   outputs + inflight entry (saved) ─► mint ─┬─ signatures ─► proofs + mark (saved)
//                                             ├─ issued ─► NUT-09 for these outputs ─► booked + mark (saved)
//                                             ├─ expired ─► mark (saved)
//                                             ├─ outputs already signed ─► counters repaired, once more
//                                             ├─ keyset unknown/inactive ─► fresh listing, once more
//                                             └─ no answer ─► NUT-09 now, or the entry waits for Settle
Result<uint64_t> Wallet::mintPaidQuoteLocked(const base::Ctx& ctx, const std::string& mint_url,
                                             const std::string& quote_id, uint64_t amount, bool locked,
                                             bool retried)
{
    const std::string claim = mint_url + "|" + quote_id;
    if (m_state.Claimed.contains(claim)) return uint64_t{0};
    // Outputs are what bind a quote signature to this wallet (see
    // SignMintQuote): a request without any is never made, signed or not.
    if (amount == 0) return base::Fail(ErrorKind::Invalid, "quote of 0 sats: nothing to mint");
    if (!ValidQuoteID(quote_id)) return base::Fail(ErrorKind::Invalid, "malformed quote id");

    // An earlier attempt whose answer was lost: the mint may have signed its
    // outputs, and this quote must not be marked before they are found.
    const uint64_t before = BalanceAt(mint_url);
    bool earlier = false;
    for (const Inflight& r : std::vector<Inflight>(m_state.InFlight)) {
        if (r.KindOf() != InflightKind::Mint || r.Claim != claim) continue;
        earlier = true;
        if (!resolveInflight(ctx, r)) {
            return base::Fail(ErrorKind::Transport, "quote " + quote_id + ": the mint cannot yet say what became of an earlier attempt");
        }
    }
    if (earlier) {
        if (auto st = Save("mint-recovered"); !st) return tl::unexpected(std::move(st.error()));
        if (m_state.Claimed.contains(claim)) return BalanceAt(mint_url) - before;
    }

    auto active = ActiveKeyset(ctx, mint_url);
    if (!active) return tl::unexpected(std::move(active.error()));
    Inflight record{
        .Kind = std::string{ToText(InflightKind::Mint)}, .Mint = mint_url, .Quote = quote_id, .Claim = claim};
    auto outs = Outputs(active->Keys, Split(amount), &record, "mint-outputs");
    if (!outs) return tl::unexpected(std::move(outs.error()));
    const std::vector<BlindedMessage> messages = BlindedMessages(*outs);

    std::string signature;
    if (locked) {
        auto sig = SignMintQuote(m_sk, quote_id, messages);
        if (!sig) return tl::unexpected(std::move(sig.error()));
        signature = std::move(*sig);
    }
    const Mint& client = MintClient(mint_url);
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
                    repairCounters(ctx, mint_url, active->Keys);
                }
                m_state.Claimed[claim] = now();
                if (m_claiming && BalanceAt(mint_url) == before) {
                    // Only a mark: Claim saves all of them once at its end
                    // (a crash before that leaves the in-flight record, which
                    // the next attempt resolves the same way).
                    m_marks_unsaved = true;
                } else {
                    (void)Save("mint-finished");
                }
                return BalanceAt(mint_url) - before;
            }
            // Refused: nothing was signed for these outputs.
            dropInflight(record);
            if (IsMintCode(err, kOutputsAlreadySigned) && !retried) {
                repairCounters(ctx, mint_url, active->Keys);
                (void)Save("mint-refused");
                return mintPaidQuoteLocked(ctx, mint_url, quote_id, amount, locked, /*retried=*/true);
            }
            if (IsKeysetRefusal(err)) {
                // The kept listing chose a keyset the mint no longer signs
                // with: once more on what it lists now. The quote is still
                // open, and the next outputs have counters of their own.
                KeysetsOf(client).Forget(active->Listing);
                if (!retried) {
                    (void)Save("mint-refused");
                    return mintPaidQuoteLocked(ctx, mint_url, quote_id, amount, locked, /*retried=*/true);
                }
            }
            (void)Save("mint-refused");
            return tl::unexpected(std::move(err));
        }
        // No answer: the mint may have signed. Ask it now; if it cannot
        // tell, the entry waits for Settle or the next attempt.
        if (resolveInflight(ctx, record)) {
            (void)Save("mint-recovered");
            if (m_state.Claimed.contains(claim)) return BalanceAt(mint_url) - before;
        }
        return tl::unexpected(std::move(err));
    }
    if (sigs->size() < outs->size()) {
        // Answered short: the rest may still be on record at the mint.
        if (resolveInflight(ctx, record)) {
            (void)Save("mint-recovered");
            if (m_state.Claimed.contains(claim)) return BalanceAt(mint_url) - before;
        }
        return base::Fail(ErrorKind::Decode, "mint answered " + std::to_string(sigs->size()) + " signatures for " +
                                                 std::to_string(outs->size()) + " outputs");
    }
    auto proofs = AcceptSigned(ctx, active->Keys, *outs, *sigs, record);
    if (!proofs) return tl::unexpected(std::move(proofs.error()));
    dropInflight(record);
    addProofs(mint_url, *proofs);
    m_state.Claimed[claim] = now();
    if (auto st = Save("minted"); !st) return tl::unexpected(std::move(st.error()));
    return Sum(*proofs);
}

}  // namespace larkpost::cashu::wallet
