// Settling what was left in flight, and finding money again from the mint's
// own records: NUT-07 states of proofs, NUT-09 signatures of outputs.
#include <algorithm>
#include <map>
#include <set>

#include "client/cashu/keyset.h"
#include "client/cashu/wallet/wallet.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// NUT-09 restore scans in batches and stops after this many batches in a
// row without a signed output.
constexpr uint64_t kRestoreBatch = 100;
constexpr int kRestoreEmptyRun = 3;

// Drops from held every proof whose secret is among found but which differs
// from it in C, amount or keyset.
void dropForged(std::vector<Proof>& held, const std::vector<Proof>& found)
{
    std::map<std::string, const Proof*> by_secret;
    for (const auto& p : found) by_secret[p.Secret] = &p;
    std::erase_if(held, [&](const Proof& p) {
        const auto it = by_secret.find(p.Secret);
        return it != by_secret.end() &&
               (it->second->C != p.C || it->second->Amount != p.Amount || it->second->ID != p.ID);
    });
}

}  // namespace

Result<Wallet::InputStates> Wallet::inputStates(const base::Ctx& ctx, const std::string& url,
                                                const std::vector<Proof>& proofs)
{
    std::vector<std::string> ys;
    std::vector<const Proof*> candidates;
    for (const auto& p : proofs) {
        // A proof whose Y cannot be computed was never valid ecash.
        auto y = Y(p.Secret);
        if (!y) continue;
        ys.push_back(std::move(*y));
        candidates.push_back(&p);
    }
    InputStates out;
    if (ys.empty()) return out;
    auto states = MintClient(url).CheckState(ctx, ys);
    if (!states) return tl::unexpected(std::move(states.error()));
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto it = states->find(ys[i]);
        if (it == states->end()) {
            out.unspent.push_back(*candidates[i]);
            continue;
        }
        switch (ParseProofState(it->second)) {
        case ProofState::Spent:
            out.spent.push_back(*candidates[i]);
            break;
        case ProofState::Unspent:
            out.unspent.push_back(*candidates[i]);
            break;
        case ProofState::Pending:
        case ProofState::Unknown:  // may still be spent: see states.h
            out.pending = true;
            break;
        }
    }
    return out;
}

Result<std::vector<Proof>> Wallet::restoreUnspent(const base::Ctx& ctx, const std::string& url,
                                                  const std::vector<Proof>& proofs)
{
    auto states = inputStates(ctx, url, proofs);
    if (!states) return tl::unexpected(std::move(states.error()));
    if (states->pending) {
        // Inside a payment the mint has not finished: neither spendable
        // nor gone yet.
        return base::Fail(ErrorKind::Generic, "mint reports a proof pending");
    }
    return std::move(states->unspent);
}

Result<std::vector<Proof>> Wallet::recoverOutputs(const base::Ctx& ctx, const Inflight& record)
{
    if (record.Amounts.empty()) return std::vector<Proof>{};
    auto keys = keysetByID(ctx, record.Mint, record.Keyset);
    if (!keys) return tl::unexpected(std::move(keys.error()));
    auto outs = rebuild(*keys, record.Counter, record.Amounts);
    if (!outs) return tl::unexpected(std::move(outs.error()));
    auto signed_ = MintClient(record.Mint).Restore(ctx, BlindedMessages(*outs));
    if (!signed_) return tl::unexpected(std::move(signed_.error()));
    std::vector<PendingOutput> found;
    std::vector<BlindSignature> sigs;
    for (auto& o : *outs) {
        const auto it = signed_->find(o.Message.B);
        if (it == signed_->end()) continue;
        sigs.push_back(it->second);
        found.push_back(std::move(o));
    }
    return UnblindOutputs(*keys, found, sigs);
}

bool Wallet::resolveInflight(const base::Ctx& ctx, const Inflight& record)
{
    const Inflight copy = record;  // record may live in m_state.InFlight
    auto recovered = recoverOutputs(ctx, copy);
    if (!recovered) return false;
    if (copy.KindOf() == InflightKind::Swap && recovered->empty() && !copy.Amounts.empty()) {
        // Nothing signed: the request never arrived, was refused, or still
        // waits at the mint, which may carry it out long after this. Taking
        // the inputs back now would leave them to be spent by that late
        // swap, for outputs no record remembers. The same request again
        // decides it: whichever copy the mint carries out, the outputs are
        // these, and the other copy is refused.
        auto keys = keysetByID(ctx, copy.Mint, copy.Keyset);
        auto outs = keys ? rebuild(*keys, copy.Counter, copy.Amounts) : tl::unexpected(keys.error());
        if (outs && MintClient(copy.Mint).Swap(ctx, copy.Inputs, BlindedMessages(*outs))) {
            recovered = recoverOutputs(ctx, copy);
            if (!recovered) return false;
        }
    }
    // Recovered outputs are checked too: after a wallet was rebuilt from its
    // key, outputs signed long ago may have been spent since.
    std::vector<Proof> all = *recovered;
    all.insert(all.end(), copy.Inputs.begin(), copy.Inputs.end());
    auto unspent = restoreUnspent(ctx, copy.Mint, all);
    if (!unspent) return false;
    dropInflight(copy);
    addProofs(copy.Mint, *unspent);
    if (copy.KindOf() == InflightKind::Mint && !recovered->empty() && !copy.Claim.empty()) {
        m_state.Claimed[copy.Claim] = now();
    }
    if (copy.KindOf() == InflightKind::Swap) {
        // What the swap took beyond what it gave back is its input fee,
        // spent like any payment.
        std::set<std::string> back;
        for (const auto& p : *unspent) back.insert(p.Secret);
        uint64_t gone = 0;
        for (const auto& p : copy.Inputs) {
            if (!back.contains(p.Secret)) gone += p.Amount;
        }
        const uint64_t got = Sum(*recovered);
        if (gone > got) bookSpend(gone - got);
    }
    return true;
}

Wallet::Settled Wallet::settleOne(const base::Ctx& ctx, const std::string& key, bool answered)
{
    const auto pk = SplitPending(key);
    if (!pk) return Settled::Kept;
    auto mq = MintClient(pk->Mint).MeltQuoteState(ctx, pk->Quote);
    // The state of another quote says nothing about this one.
    if (!mq || mq->Quote != pk->Quote) return Settled::Kept;
    return settleWith(ctx, key, *mq, answered);
}

// The quote's state alone never moves an input: a mint (or anything between)
// that says PAID or UNPAID is believed for each input only as far as NUT-07
// agrees. Spent inputs are booked, unspent ones come back, and while any is
// PENDING the entry waits.
Wallet::Settled Wallet::settleWith(const base::Ctx& ctx, const std::string& key, const MeltQuote& mq, bool answered)
{
    const auto pk = SplitPending(key);
    if (!pk) return Settled::Kept;
    const QuoteState state = ParseQuoteState(mq.State);
    // PENDING, or a word the wallet does not know (ISSUED is no melt
    // state): the melt may still happen, and the inputs wait (states.h).
    if (state != QuoteState::Paid && state != QuoteState::Unpaid) return Settled::Kept;
    const std::vector<Proof> inputs = m_state.Proofs[key];
    const Inflight* found = findMeltRecord(pk->Mint, pk->Quote);
    const std::optional<Inflight> record = found ? std::optional<Inflight>{*found} : std::nullopt;
    if (state == QuoteState::Paid) {
        auto states = inputStates(ctx, pk->Mint, inputs);
        if (!states || states->pending) return Settled::Kept;
        // NUT-08 change: from the quote when the mint sends it along, else
        // from the mint's records of the blank outputs (NUT-09). Only a melt
        // that spent something can have made change, and it gives back at
        // most what the fee reserve left over of the spent inputs; change
        // that fails its checks is never booked, and the entry waits for a
        // later Settle.
        const uint64_t spent_in = Sum(states->spent);
        uint64_t cap = spent_in > mq.Amount ? spent_in - mq.Amount : 0;
        if (mq.FeeReserve != 0) cap = std::min(cap, mq.FeeReserve);
        std::vector<Proof> change;
        if (!states->spent.empty() && record && !record->Amounts.empty()) {
            if (!mq.Change.empty()) {
                auto keys = keysetByID(ctx, pk->Mint, record->Keyset);
                if (!keys) return Settled::Kept;
                auto outs = rebuild(*keys, record->Counter, record->Amounts);
                if (!outs) return Settled::Kept;
                auto proofs = AcceptChange(ctx, *keys, *outs, mq.Change, cap, *record);
                if (!proofs) return Settled::Kept;
                change = std::move(*proofs);
            } else {
                auto proofs = recoverOutputs(ctx, *record);
                if (!proofs || !ChangeWithin(*proofs, cap)) return Settled::Kept;
                change = std::move(*proofs);
            }
        }
        const uint64_t back = Sum(change);
        m_state.Proofs.erase(key);
        if (record) dropInflight(*record);
        addProofs(pk->Mint, states->unspent);
        addProofs(pk->Mint, change);
        if (states->spent.empty()) return Settled::Restored;
        bookSpend(spent_in > back ? spent_in - back : 0);
        return Settled::Paid;
    }
    // UNPAID: the payment did not happen, unless a melt request that never
    // got an answer may still reach the mint; what the mint does not report
    // spent comes back.
    if (!answered && record && record->Sent != 0 && now() - record->Sent < kUnansweredMeltGrace) {
        return Settled::Kept;
    }
    auto unspent = restoreUnspent(ctx, pk->Mint, inputs);
    if (!unspent) return Settled::Kept;
    m_state.Proofs.erase(key);
    if (record) dropInflight(*record);
    addProofs(pk->Mint, *unspent);
    return Settled::Restored;
}

// Settle, under the wallet lock from load to save:
//
//   inflight mint/swap ──► NUT-09 outputs + NUT-07 inputs ──► booked | kept
//   pending melt ──► quote state ─┬─ PAID ─────► change + spend
//                                 ├─ UNPAID ───► unspent inputs back
//                                 └─ otherwise ► kept
//
// A record or a state word this program does not know stays as it is
// (states.h).
//
// Whatever the mint cannot answer now stays as it is for the next Settle.
base::Status Wallet::Settle(const base::Ctx& ctx)
{
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto st = reload(); !st) return st;
    const std::vector<Inflight> records = m_state.InFlight;
    for (const auto& r : records) {
        const InflightKind kind = r.KindOf();
        if (kind == InflightKind::Mint || kind == InflightKind::Swap) resolveInflight(ctx, r);
    }
    std::vector<std::string> pending;
    for (const auto& [key, proofs] : m_state.Proofs) {
        if (SplitPending(key)) pending.push_back(key);
    }
    // Nothing in flight and nothing pending: nothing to change, and no
    // reason to write out every proof again.
    if (records.empty() && pending.empty()) return {};
    for (const auto& key : pending) (void)settleOne(ctx, key);
    // Empty entries mean nothing; a pending melt record without its entry
    // has nothing left to settle.
    std::erase_if(m_state.InFlight, [&](const Inflight& r) {
        return r.KindOf() == InflightKind::Melt && !m_state.Proofs.contains(MakePendingKey(r.Mint, r.Quote));
    });
    return Save("settle");
}

Result<RestoreResult> Wallet::restoreKeyset(const base::Ctx& ctx, const std::string& url, const KeysetKeys& keyset,
                                            uint64_t from)
{
    // Every proof held is compared with what the mint has on record, so
    // stored ones are read in first.
    thawAll(url);
    RestoreResult result;
    std::vector<Proof> found;
    std::optional<uint64_t> last_used;
    int empty_run = 0;
    for (uint64_t counter = from; empty_run < kRestoreEmptyRun; counter += kRestoreBatch) {
        auto outs = rebuild(keyset, counter, std::vector<uint64_t>(kRestoreBatch, 0));
        if (!outs) return tl::unexpected(std::move(outs.error()));
        auto signed_ = MintClient(url).Restore(ctx, BlindedMessages(*outs));
        if (!signed_) return tl::unexpected(std::move(signed_.error()));
        if (signed_->empty()) {
            ++empty_run;
            continue;
        }
        empty_run = 0;
        std::vector<PendingOutput> matched;
        std::vector<BlindSignature> sigs;
        for (size_t i = 0; i < outs->size(); ++i) {
            const auto it = signed_->find((*outs)[i].Message.B);
            if (it == signed_->end()) continue;
            last_used = counter + i;
            sigs.push_back(it->second);
            matched.push_back(std::move((*outs)[i]));
        }
        auto proofs = UnblindOutputs(keyset, matched, sigs);
        if (!proofs) return tl::unexpected(std::move(proofs.error()));
        found.insert(found.end(), proofs->begin(), proofs->end());
    }
    // Keep what is unspent; proofs inside an unfinished payment are checked
    // again by a later restore.
    std::vector<Proof> unspent;
    for (size_t i = 0; i < found.size(); i += kRestoreBatch) {
        const std::vector<Proof> chunk(found.begin() + static_cast<std::ptrdiff_t>(i),
                                       found.begin() + static_cast<std::ptrdiff_t>(std::min(found.size(), i + kRestoreBatch)));
        std::vector<std::string> ys;
        for (const auto& p : chunk) {
            if (auto y = Y(p.Secret)) ys.push_back(*y);
        }
        auto states = MintClient(url).CheckState(ctx, ys);
        if (!states) return tl::unexpected(std::move(states.error()));
        for (const auto& p : chunk) {
            auto y = Y(p.Secret);
            if (!y) continue;
            const auto it = states->find(*y);
            if (it == states->end() || ParseProofState(it->second) == ProofState::Unspent) unspent.push_back(p);
        }
    }
    // A held proof with the secret of one found here but another C, amount
    // or keyset was not what the mint signed (a forged answer booked before
    // signatures were checked): the mint's own takes its place, so the real
    // money is not shadowed by a fake with the same secret.
    dropForged(m_state.Proofs[url], unspent);
    const uint64_t before = Balance();
    addProofs(url, unspent);
    result.Sats = Balance() - before;
    result.Proofs = unspent.size();
    result.Keysets = 1;
    if (last_used) {
        uint64_t& next = m_state.Counters[keyset.ID];
        next = std::max(next, *last_used + 1);
    }
    return result;
}

void Wallet::repairCounters(const base::Ctx& ctx, const std::string& url, const KeysetKeys& keyset)
{
    // Counters behind the mint's records mean the file lost track; scan
    // from zero so that the proofs of that lost history come back too.
    if (auto r = restoreKeyset(ctx, url, keyset, 0); r) (void)Save("counters-repaired");
}

Result<RestoreResult> Wallet::Restore(const base::Ctx& ctx)
{
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto st = reload(); !st) return tl::unexpected(std::move(st.error()));
    const std::string url = m_state.Mint;
    // Every keyset the mint lists now, not as an earlier operation saw them:
    // a keyset added since would be left unscanned.
    const Mint& mint = MintClient(url);
    auto listing = KeysetsOf(mint).Refresh(ctx, mint);
    if (!listing) return tl::unexpected(std::move(listing.error()));
    RestoreResult total;
    for (const auto& ks : (*listing)->Keysets) {
        if (ks.Unit != "sat" || ks.ID.size() < 2 || ks.ID.compare(0, 2, "01") != 0) continue;
        auto keys = VerifiedKeyset(ctx, url, ks.ID, ks.InputFeePPK);
        if (!keys) return tl::unexpected(std::move(keys.error()));
        auto r = restoreKeyset(ctx, url, *keys, 0);
        if (!r) return tl::unexpected(std::move(r.error()));
        total.Sats += r->Sats;
        total.Proofs += r->Proofs;
        total.Keysets += 1;
    }
    if (auto st = Save("restore"); !st) return tl::unexpected(std::move(st.error()));
    return total;
}

}  // namespace larkpost::cashu::wallet
