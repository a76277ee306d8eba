// Paying a Lightning invoice by melting proofs (NUT-05), the only way money
// leaves the wallet.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <sys/stat.h>

#include "client/cashu/bolt11.h"
#include "client/cashu/hash.h"
#include "client/cashu/wallet/wallet.h"
#include "internal/nostr/hex.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;

const UnrecordedPayment* AsUnrecordedPayment(const Error& err) { return base::FindPayload<UnrecordedPayment>(err); }

Selection selectProofs(const std::vector<Proof>& proofs, uint64_t target)
{
    // The order of a stable sort by amount, largest first, without sorting:
    // amounts are powers of two in practice, so a wallet of 100,000 proofs
    // has a few dozen distinct amounts, and one bucket of positions per
    // amount (in file order) gives that order in one pass.
    std::map<uint64_t, std::vector<size_t>, std::greater<>> buckets;
    for (size_t i = 0; i < proofs.size(); ++i) buckets[proofs[i].Amount].push_back(i);
    Selection sel;
    sel.Rest.reserve(proofs.size());
    uint64_t sum = 0;
    for (const auto& [amount, at] : buckets) {
        for (const size_t i : at) {
            if (sum < target) {
                sum += amount;
                sel.Selected.push_back(proofs[i]);
            } else {
                sel.Rest.push_back(proofs[i]);
            }
        }
    }
    sel.Enough = sum >= target;
    return sel;
}

namespace {

// NUT-08: enough blank outputs to carry any change up to the fee reserve.
size_t blankCount(uint64_t fee_reserve)
{
    if (fee_reserve == 0) return 0;
    return std::max<size_t>(1, static_cast<size_t>(std::ceil(std::log2(static_cast<double>(fee_reserve)))));
}

// The exact inputs a swap makes for a melt. The melt charges their input
// fee too (ppk each, the active keyset's), so they are worth base (amount +
// fee reserve) plus that fee, to the sat: the fewest proofs that can, one
// per bit of their worth, or more where the fee of a few more proofs makes
// the sum come out (the largest halved until there are enough).
struct ExactInputs {
    std::vector<uint64_t> Amounts;  // ascending
    uint64_t Worth = 0;
};

// None when no count up to 64 works: a fee that eats the payment.
std::optional<ExactInputs> exactInputs(uint64_t base, uint64_t ppk)
{
    for (uint64_t k = 1; k <= 64; ++k) {
        const uint64_t worth = AddSats(base, InputFee(ppk > UINT64_MAX / k ? UINT64_MAX : ppk * k));
        if (worth == UINT64_MAX || static_cast<uint64_t>(std::popcount(worth)) > k || worth < k) continue;
        ExactInputs out{.Amounts = Split(worth), .Worth = worth};
        while (out.Amounts.size() < k) {
            const auto largest = std::max_element(out.Amounts.begin(), out.Amounts.end());
            *largest /= 2;
            out.Amounts.push_back(*largest);
        }
        std::sort(out.Amounts.begin(), out.Amounts.end());
        return out;
    }
    return std::nullopt;
}

// What the invoice itself says, to hold the mint's quote and answer to.
struct InvoiceTerms {
    std::string PaymentHash;  // 64 hex digits
    uint64_t AmountSats = 0;  // millisats rounded up
    std::string Description;  // shown to the principal when asked
    std::string Payee;
};

// The terms the wallet holds the mint to. An invoice without an amount is
// refused: the mint would choose what to take.
Result<InvoiceTerms> invoiceTerms(std::string_view invoice)
{
    auto inv = DecodeInvoice(invoice);
    if (!inv) return tl::unexpected(std::move(inv.error()));
    const std::optional<uint64_t> sats = AmountSats(*inv);
    if (!sats) return base::Fail(ErrorKind::Invalid, "invoice names no amount: only invoices for a set amount are paid");
    return InvoiceTerms{.PaymentHash = inv->PaymentHash,
                        .AmountSats = *sats,
                        .Description = inv->Description,
                        .Payee = inv->Payee};
}

// Lightning's proof of payment: SHA-256 of the preimage is the payment hash.
bool preimageProves(std::string_view preimage_hex, std::string_view payment_hash_hex)
{
    auto preimage = nostr::HexDecode(preimage_hex);
    auto hash = nostr::HexDecode(payment_hash_hex);
    if (!preimage || !hash || preimage->size() != 32 || hash->size() != 32) return false;
    const Digest32 d = sha256(*preimage);
    return std::equal(d.begin(), d.end(), hash->begin());
}

// A refusal is the mint's own answer: a NUT-00 error body, which carries a
// code, with a client-error status. A 5xx or a page from something in
// between is no answer at all: the melt may be going on behind it.
bool isRefusal(const Error& err)
{
    const auto me = AsMintError(err);
    return me && me->Code != 0 && me->Status >= 400 && me->Status < 500;
}

// PayResult::State of the states the wallet knows.
std::string word(QuoteState state) { return std::string{ToText(state)}; }

void removeBySecret(std::vector<Proof>& from, const std::vector<Proof>& gone)
{
    std::set<std::string> secrets;
    for (const auto& p : gone) secrets.insert(p.Secret);
    std::erase_if(from, [&](const Proof& p) { return secrets.contains(p.Secret); });
}

}  // namespace

Result<PayResult> Wallet::PayExact(const base::Ctx& ctx, const std::string& invoice, uint64_t expected,
                                   uint64_t approved)
{
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto st = reload(); !st) return tl::unexpected(std::move(st.error()));
    return payLocked(ctx, invoice, expected, approved);
}

Result<std::optional<PayResult>> Wallet::PayExactIfHolds(const base::Ctx& ctx, const std::string& invoice,
                                                         uint64_t expected, uint64_t need, uint64_t approved)
{
    // Without a file, Open's refusal, and no lock file is made beside a
    // wallet that was never set up.
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        if (auto r = reload(); !r) return tl::unexpected(std::move(r.error()));
    }
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto r = reload(); !r) return tl::unexpected(std::move(r.error()));
    if (Balance() < need) return std::nullopt;
    return payLocked(ctx, invoice, expected, approved);
}

// PayExact, under the wallet lock from load to last save:
//
//   quote ─► select ─► limits ─► approval ─┬─► swap outputs saved ─► swap ─► exact inputs ─┐
//                                          └───────────────────────────────────────────────┴─► inputs pending (saved)
//   ─► melt ─┬─ PAID, proven ───► change + spend (saved)
//            ├─ UNPAID ──────────► inputs NUT-07 shows unspent back (saved)
//            ├─ refused ─────────► as the quote's state and NUT-07 show (saved)
//            ├─ PENDING ─────────► stays pending: Settle decides
//            └─ no answer, or an ► stays pending: Settle decides
//               unproven one
//
// A swap also takes in the small proofs the consolidation after the payment
// would swap (riderFor), so that consolidation costs no request of its own.
// The swap's inputs sit in an "inflight" entry and the melt's under the
// pending key before each request leaves, so a crash or a lost answer at any
// point leaves every sat where Settle can find it.
//
// A refusal for a stale keyset listing (IsKeysetRefusal) after which the
// mint's records show nothing spent (the swap's record resolved, or the
// melt's inputs restored) starts the payment once more on a fresh listing:
// the inputs are back among the proofs, so the second try cannot spend them
// twice.
Result<PayResult> Wallet::payLocked(const base::Ctx& ctx, const std::string& invoice, uint64_t expected,
                                    uint64_t approved, bool retried)
{
    const std::string M = m_state.Mint;
    const Mint& client = MintClient(M);
    auto terms = invoiceTerms(invoice);
    if (!terms) return tl::unexpected(std::move(terms.error()));
    auto q = client.NewMeltQuote(ctx, invoice);
    if (!q) return tl::unexpected(std::move(q.error()));
    if (q->Amount != terms->AmountSats) {
        return base::Fail(ErrorKind::Invalid, "mint: melt quote is for " + std::to_string(q->Amount) +
                                                  " sats, the invoice for " + std::to_string(terms->AmountSats));
    }
    if (expected != 0 && q->Amount != expected) {
        return base::Fail(ErrorKind::Invalid, "invoice is for " + std::to_string(q->Amount) + " sats, expected " +
                                                  std::to_string(expected));
    }
    if (q->Amount > UINT64_MAX / 4 || q->FeeReserve > UINT64_MAX / 4) {
        return base::Fail(ErrorKind::Decode, "mint: melt quote amounts out of range");
    }
    // Proofs are chosen from those in the file itself; stored ones are read
    // in, largest first, while those fall short.
    const uint64_t base_need = q->Amount + q->FeeReserve;
    uint64_t need = base_need;
    while (Sum(m_state.Proofs[M]) < need) {
        auto more = thawLargest(M);
        if (!more) return tl::unexpected(std::move(more.error()));
        if (!*more) break;
    }
    auto active = ActiveKeyset(ctx, M, m_state.Proofs[M]);
    if (!active) return tl::unexpected(std::move(active.error()));

    // The input fee depends on the proofs chosen, which depend on the fee:
    // four passes settle it in practice; after that the last one stands.
    // Proofs worth exactly amount + fee reserve + their own input fee are
    // melted as they are; any others are swapped first, which costs their
    // input fee, into exact inputs whose own fee the melt charges as well.
    Selection sel;
    bool exact = false;
    ExactInputs made;  // what a swap makes for the melt
    for (int pass = 0; pass < 4; ++pass) {
        sel = selectProofs(m_state.Proofs[M], need);
        if (!sel.Enough) {
            auto more = thawLargest(M);
            if (!more) return tl::unexpected(std::move(more.error()));
            if (*more) {
                // Their keysets may be priced by another listing.
                active = ActiveKeyset(ctx, M, m_state.Proofs[M]);
                if (!active) return tl::unexpected(std::move(active.error()));
                pass = -1;
                continue;
            }
            return base::Fail(ErrorKind::Invalid, "insufficient balance: need " + std::to_string(need) +
                                                      " sats (amount " + std::to_string(q->Amount) +
                                                      " + fee reserve " + std::to_string(q->FeeReserve) + "), have " +
                                                      std::to_string(BalanceAt(M)));
        }
        const uint64_t own = FeeFor(active->FeesPPK, sel.Selected);
        const uint64_t worth = Sum(sel.Selected);
        exact = worth == AddSats(base_need, own);
        if (!exact) {
            auto exact_inputs = exactInputs(base_need, active->FeePPK);
            if (!exact_inputs) {
                return base::Fail(ErrorKind::Invalid, "the mint's input fee of " + std::to_string(active->FeePPK) +
                                                          " ppk leaves nothing to pay with");
            }
            made = std::move(*exact_inputs);
        }
        const uint64_t want = exact ? worth : AddSats(made.Worth, own);
        if (worth >= want) break;
        need = want;
    }
    const KeysetKeys& keys = active->Keys;
    std::vector<Proof> inputs = sel.Selected;
    const uint64_t worth = Sum(sel.Selected);
    // A swap's own input fee is part of what the payment costs: the limits
    // see it, and it is booked as spent when the swap is done.
    const uint64_t swap_fee = exact ? 0 : FeeFor(active->FeesPPK, sel.Selected);
    // What the melt's inputs are worth.
    need = exact ? worth : made.Worth;
    if (auto st = CheckLimits(need + swap_fee); !st) return tl::unexpected(std::move(st.error()));
    const ApprovalNeeded asked{.Amount = q->Amount,
                               .FeeReserve = q->FeeReserve,
                               .SwapFee = swap_fee,
                               .Cost = need + swap_fee,
                               .Description = terms->Description,
                               .Payee = terms->Payee};
    if (auto st = CheckApproval(asked, approved); !st) return tl::unexpected(std::move(st.error()));

    // One consolidation an operation: a wallet far past the bound comes
    // back to it over several, each one swap long.
    bool consolidated = false;
    if (!exact) {
        // NUT-03: swap into inputs worth exactly need, and change. The
        // consolidation this payment would be followed by rides along: its
        // inputs join the swap and their worth, less the input fee they add,
        // joins the change.
        if (worth < need + swap_fee) return base::Fail(ErrorKind::Invalid, "insufficient balance for swap fee");
        const Rider rider = riderFor(M, *active, sel, worth - need - swap_fee, q->FeeReserve, need + swap_fee);
        std::vector<Proof> swapped = sel.Selected;
        swapped.insert(swapped.end(), rider.Inputs.begin(), rider.Inputs.end());
        removeBySecret(sel.Rest, rider.Inputs);
        const uint64_t change = worth + Sum(rider.Inputs) - need - swap_fee - rider.Fee;
        std::vector<uint64_t> amounts = made.Amounts;
        const size_t k = amounts.size();
        for (const uint64_t a : Split(change)) amounts.push_back(a);

        // The inputs move from the spendable proofs into the record in the
        // same save that reserves the outputs' counters.
        Inflight record{.Kind = std::string{ToText(InflightKind::Swap)}, .Mint = M, .Inputs = swapped};
        m_state.Proofs[M] = sel.Rest;
        auto outs = Outputs(keys, amounts, &record, "swap-outputs");
        if (!outs) return tl::unexpected(std::move(outs.error()));
        auto sigs = client.Swap(ctx, swapped, BlindedMessages(*outs));
        if (!sigs || sigs->size() != outs->size()) {
            // Refused, unanswered or answered short: the mint's own records
            // (NUT-09 for the outputs, NUT-07 for the inputs) say what
            // happened. If it cannot tell now, the record waits for Settle.
            Error err = sigs ? Error{ErrorKind::Decode, "mint answered " + std::to_string(sigs->size()) +
                                                            " signatures for " + std::to_string(outs->size()) +
                                                            " swap outputs"}
                             : std::move(sigs.error());
            const bool resolved = resolveInflight(ctx, record) && Save("swap-failed");
            if (IsMintCode(err, kOutputsAlreadySigned)) repairCounters(ctx, M, keys);
            if (IsKeysetRefusal(err)) {
                KeysetsOf(client).Forget(active->Listing);
                if (resolved && !retried) return payLocked(ctx, invoice, expected, approved, /*retried=*/true);
            }
            return base::Fail(Error::Wrap("swap failed: ", std::move(err)));
        }
        auto fresh = AcceptSigned(ctx, keys, *outs, *sigs, record);
        if (!fresh) return tl::unexpected(std::move(fresh.error()));
        // Exact inputs and change are spendable proofs until the inputs move
        // to the pending key below. They reach the file in that save, before
        // the melt leaves: until then the file keeps the swap's record, from
        // which Settle finds them again (NUT-09), so a save of their own
        // here would only add an fsync to every payment.
        inputs.assign(fresh->begin(), fresh->begin() + static_cast<std::ptrdiff_t>(k));
        dropInflight(record);
        addProofs(M, *fresh);
        if (swap_fee + rider.Fee > 0) bookSpend(swap_fee + rider.Fee);
        consolidated = !rider.Inputs.empty();
    }

    // NUT-08: blank outputs for the fee change. The inputs go under the
    // pending key in the same save, before the melt request leaves.
    const std::string pending = MakePendingKey(M, q->Quote);
    removeBySecret(m_state.Proofs[M], inputs);
    auto& entry = m_state.Proofs[pending];
    entry.insert(entry.end(), inputs.begin(), inputs.end());
    Inflight melt_record{.Kind = std::string{ToText(InflightKind::Melt)}, .Mint = M, .Quote = q->Quote, .Sent = now()};
    auto blank = Outputs(keys, std::vector<uint64_t>(blankCount(q->FeeReserve), 0), &melt_record, "melt-pending");
    if (!blank) return tl::unexpected(std::move(blank.error()));

    PayResult result{.State = "", .MeltQuote = q->Quote};
    // The inputs stay under the pending key for Settle to decide.
    auto stillPending = [&](std::string state) {
        result.State = std::move(state);
        result.Balance = Balance();
        result.PendingSats = BalanceAt(pending);
        return result;
    };
    // The mint's answer counts once it is believed: from then on Settle may
    // go by the quote's state, even if this call cannot finish the books.
    auto answered = [&] {
        if (Inflight* r = findMeltRecord(M, q->Quote)) r->Sent = 0;
    };
    auto mq = client.Melt(ctx, q->Quote, inputs, BlindedMessages(*blank));
    if (!mq && isRefusal(mq.error())) {
        Error err = std::move(mq.error());
        // The mint refused: ask it about the quote now. Only inputs it shows
        // unspent come back; a refusal whose quote is still open, or whose
        // inputs it shows pending, is a payment in flight, not a failure.
        answered();
        const Settled settled = settleOne(ctx, pending, /*answered=*/true);
        const bool saved = static_cast<bool>(Save("melt-refused"));
        if (IsMintCode(err, kOutputsAlreadySigned)) repairCounters(ctx, M, keys);
        if (IsKeysetRefusal(err)) {
            KeysetsOf(client).Forget(active->Listing);
            if (settled == Settled::Restored && saved && !retried) {
                return payLocked(ctx, invoice, expected, approved, /*retried=*/true);
            }
        }
        if (settled == Settled::Restored) return base::Fail(Error::Wrap("payment failed: ", std::move(err)));
        if (settled == Settled::Kept) return stillPending(word(QuoteState::Pending));
        result.Paid = true;
        result.State = word(QuoteState::Paid);
        result.Amount = q->Amount;
        const uint64_t cost = m_state.Spends && !m_state.Spends->empty() ? m_state.Spends->back().Sats : 0;
        result.Fee = cost + swap_fee > q->Amount ? cost + swap_fee - q->Amount : 0;
        result.Balance = Balance();
        return result;
    }
    if (!mq || mq->Quote != q->Quote) {
        // No answer (time-out, cancellation, lost connection, a gateway's
        // page, an answer that does not decode) or an answer about another
        // quote: the mint may still be paying, and only Settle may decide,
        // from the quote's state. That is no failure: a caller told
        // "failed" could pay the same invoice again by other means while
        // this payment goes through.
        return stillPending(word(QuoteState::Pending));
    }
    const QuoteState state = ParseQuoteState(mq->State);
    if (state == QuoteState::Paid) {
        // PAID is believed with Lightning's proof (the preimage of the
        // invoice's payment hash), or once NUT-07 shows every input spent.
        // Anything less is treated as no answer.
        const bool proof = preimageProves(mq->Preimage, terms->PaymentHash);
        bool spent = false;
        if (!proof) {
            auto states = inputStates(ctx, M, inputs);
            spent = states && !states->pending && states->unspent.empty() && states->spent.size() == inputs.size();
        }
        if (!proof && !spent) return stillPending(word(QuoteState::Pending));
        answered();
        // The change can give back at most what the fee reserve left over.
        const uint64_t spent_in = Sum(inputs);
        const uint64_t left = spent_in > q->Amount ? spent_in - q->Amount : 0;
        const Inflight* r = findMeltRecord(M, q->Quote);
        auto change = r ? AcceptChange(ctx, keys, *blank, mq->Change, std::min(q->FeeReserve, left), Inflight{*r})
                        : CheckChange(keys, *blank, mq->Change, std::min(q->FeeReserve, left));
        std::vector<Proof> change_proofs = change ? std::move(*change) : std::vector<Proof>{};
        const uint64_t back = Sum(change_proofs);
        const uint64_t cost = spent_in > back ? spent_in - back : 0;
        m_state.Proofs.erase(pending);
        if (const Inflight* r = findMeltRecord(M, q->Quote)) dropInflight(*r);
        addProofs(M, change_proofs);
        // Booked even when the change is unreadable: the invoice is paid,
        // and the daily limit must see it.
        bookSpend(cost);
        if (auto saved = Save("paid"); !saved) {
            // The file still holds the inputs under the pending key, from
            // which the next Settle books the payment.
            return base::Fail(Error::WithPayload(
                ErrorKind::Generic,
                "the invoice was paid, but the wallet could not record the payment (" + saved.error().message() +
                    "); its inputs stay pending until the next balance check settles them",
                UnrecordedPayment{q->Quote}));
        }
        if (!change) return tl::unexpected(Error::Wrap("payment made, change lost: ", std::move(change.error())));
        if (!consolidated) consolidate(ctx, M);
        result.Paid = true;
        result.State = word(QuoteState::Paid);
        result.Amount = q->Amount;
        // The swap's input fee, booked when the swap was done, is part of
        // what this payment cost too.
        result.Fee = cost + swap_fee > q->Amount ? cost + swap_fee - q->Amount : 0;
        // A preimage that proves nothing is not shown as proof of payment.
        if (proof) result.Preimage = mq->Preimage;
        result.Balance = Balance();
        return result;
    }
    answered();
    if (state == QuoteState::Unpaid) {
        // The inputs come back as far as NUT-07 shows them unspent; if the
        // mint cannot tell now, they stay pending.
        (void)settleWith(ctx, pending, *mq, /*answered=*/true);
        (void)Save("unpaid");
    } else {
        (void)Save("melt-answered");
    }
    // PENDING, or a word the wallet does not know (states.h): the inputs
    // stay pending, as saved before the melt, and the caller sees the word
    // as the mint sent it.
    result.State = mq->State;
    result.Balance = Balance();
    result.PendingSats = BalanceAt(pending);
    return result;
}

}  // namespace larkpost::cashu::wallet
