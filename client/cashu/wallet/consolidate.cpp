// Consolidation: many small proofs swapped into few (NUT-03). A wallet paid
// in many 1-sat payments would otherwise hold one proof per payment, and
// every load, save and payment would grow with them. After a claim it is a
// swap of its own; a payment that swaps takes it into that swap.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "client/cashu/wallet/wallet.h"
#include "internal/http/escape.h"

namespace larkpost::cashu::wallet {

namespace {

// keyset -> amount -> how many proofs
using Counts = std::map<std::string, std::map<uint64_t, uint64_t>>;

struct Target {
    std::string Keyset;
    uint64_t Over = 0;  // the largest amount held more than bound times
};

// The first keyset (by id) holding more than bound proofs of one amount.
std::optional<Target> overBound(const Counts& counts, size_t bound)
{
    for (const auto& [keyset, by_amount] : counts) {
        uint64_t over = 0;
        for (const auto& [amount, n] : by_amount) {
            if (n > bound) over = amount;
        }
        if (over != 0) return Target{keyset, over};
    }
    return std::nullopt;
}

// The smallest proofs of the keyset up to that amount, smallest first (file
// order among equals): every denomination over the bound is taken in, and
// what comes out is one proof per bit of their sum.
std::vector<Proof> smallestOf(const std::vector<Proof>& proofs, const Target& t, size_t max_inputs)
{
    std::vector<Proof> inputs;
    for (const auto& p : proofs) {
        if (p.ID == t.Keyset && p.Amount <= t.Over) inputs.push_back(p);
    }
    std::stable_sort(inputs.begin(), inputs.end(), [](const Proof& a, const Proof& b) { return a.Amount < b.Amount; });
    if (inputs.size() > max_inputs) inputs.resize(max_inputs);
    return inputs;
}

// Adds the counts of url's stored proofs, from the file's list.
void countStored(Counts& counts, const std::vector<StoredProofs>& stored, const std::string& url)
{
    for (const auto& entry : stored) {
        if (entry.Key != url) continue;
        for (const auto& a : entry.Amounts) counts[a.Keyset][a.Amount] += a.Count;
    }
}

// Whether a stored file of url holds a proof of the target: its inputs would
// be the smallest, so a swap without them would leave the bound broken.
bool storedHolds(const std::vector<StoredProofs>& stored, const std::string& url, const Target& t)
{
    for (const auto& entry : stored) {
        if (entry.Key != url) continue;
        for (const auto& a : entry.Amounts) {
            if (a.Keyset == t.Keyset && a.Amount <= t.Over && a.Count > 0) return true;
        }
    }
    return false;
}

// More than 1 % of what is swapped is not worth paying to hold fewer proofs.
bool worthItsFee(uint64_t fee, uint64_t worth) { return fee < worth && fee <= worth / 100; }

size_t candidates(const std::vector<Proof>& proofs, const Target& t)
{
    return static_cast<size_t>(
        std::count_if(proofs.begin(), proofs.end(), [&](const Proof& p) { return p.ID == t.Keyset && p.Amount <= t.Over; }));
}

}  // namespace

std::vector<Proof> ConsolidationInputs(const std::vector<Proof>& proofs, size_t bound, size_t max_inputs)
{
    if (bound == 0 || max_inputs < 2) return {};
    Counts counts;
    for (const auto& p : proofs) ++counts[p.ID][p.Amount];
    const auto target = overBound(counts, bound);
    return target ? smallestOf(proofs, *target, max_inputs) : std::vector<Proof>{};
}

// After a claim or a payment, under the wallet lock, on the wallet's own
// mint: one swap of the smallest proofs of a keyset that holds more than
// m_consolidate_bound proofs of one amount.
//
//   choose inputs ─► fee within 1 % and the limits? ─► no: nothing
//   ─► swap outputs + inputs in an "inflight" entry (saved at
//      "consolidate-outputs") ─► swap ─┬─ signatures ─► proofs + fee spent (saved at "consolidated")
//                                      └─ refused, no answer, short ─► resolved now if the mint can tell
//                                         (saved at "consolidate-failed"), else left for Settle
//
// The same record, recovery and rules as a payment's swap: a crash or a
// lost answer anywhere leaves the inputs or the outputs where Settle finds
// them. Nothing here fails the operation it follows: the money is where it
// was, in fewer or more proofs.
void Wallet::consolidate(const base::Ctx& ctx, const std::string& url)
{
    if (m_consolidate_bound == 0) return;
    if (http::WithoutTrailingSlashes(url) != http::WithoutTrailingSlashes(m_state.Mint)) return;
    // The counts of stored proofs come from the file's list; the files that
    // hold the smallest are read in only when those in the file itself are
    // too few for one swap.
    const auto in_file = m_state.Proofs.find(url);
    if (in_file == m_state.Proofs.end()) return;
    Counts counts;
    for (const auto& p : in_file->second) ++counts[p.ID][p.Amount];
    countStored(counts, m_state.Stored, url);
    const auto target = overBound(counts, m_consolidate_bound);
    if (!target) return;
    // A file that cannot be read leaves its proofs out of this swap; the
    // operation that needs them reports it.
    while (candidates(in_file->second, *target) < kMaxConsolidationInputs) {
        auto more = thawSmallest(url, target->Keyset, target->Over);
        if (!more || !*more) break;
    }
    std::vector<Proof> inputs = smallestOf(in_file->second, *target, kMaxConsolidationInputs);
    if (inputs.size() < 2) return;
    auto active = ActiveKeyset(ctx, url);
    if (!active) return;
    const uint64_t worth = Sum(inputs);
    const uint64_t fee = FeeFor(active->FeesPPK, inputs);
    if (!worthItsFee(fee, worth)) return;
    // What the limits refuse to pay, a tidy-up may not pay either.
    if (fee > 0 && !CheckLimits(fee)) return;

    const KeysetKeys& keys = active->Keys;
    Inflight record{.Kind = std::string{ToText(InflightKind::Swap)}, .Mint = url, .Inputs = inputs};
    std::vector<Proof>& held = m_state.Proofs[url];
    std::set<std::string> taken;
    for (const auto& p : inputs) taken.insert(p.Secret);
    std::erase_if(held, [&](const Proof& p) { return taken.contains(p.Secret); });
    auto outs = Outputs(keys, Split(worth - fee), &record, "consolidate-outputs");
    // Not saved: the file holds the inputs where they were, or the record,
    // as after a payment's swap whose save failed.
    if (!outs) return;
    const Mint& client = MintClient(url);
    auto sigs = client.Swap(ctx, inputs, BlindedMessages(*outs));
    if (!sigs || sigs->size() != outs->size()) {
        const bool already_signed = !sigs && IsMintCode(sigs.error(), kOutputsAlreadySigned);
        if (resolveInflight(ctx, record)) (void)Save("consolidate-failed");
        if (already_signed) repairCounters(ctx, url, keys);
        return;
    }
    auto fresh = AcceptSigned(ctx, keys, *outs, *sigs, record);
    if (!fresh) return;  // the record stays in flight for Settle
    dropInflight(record);
    addProofs(url, *fresh);
    if (fee > 0) bookSpend(fee);
    (void)Save("consolidated");
}

// The consolidation a payment's swap takes in. The wallet after the payment
// is foreseen as what the swap leaves (rest, and the change in the active
// keyset, one proof per bit) and what the melt may give back (the fee
// reserve, as it does when routing costs nothing); when that is over the
// bound, the proofs the
// consolidation after the payment would swap go into the payment's swap
// instead, and the swap that would follow is saved. Nothing rides when
// those proofs lie in stored files (the consolidation after the payment
// reads them in), when fewer than two are at hand, or when their share of
// the swap's input fee breaks the rules of a consolidation of its own: at
// most 1 % of what they are worth, and within the limits.
Wallet::Rider Wallet::riderFor(const std::string& url, const Active& active, const Selection& sel, uint64_t change,
                               uint64_t reserve, uint64_t cost)
{
    if (m_consolidate_bound == 0) return {};
    Counts counts;
    for (const auto& p : sel.Rest) ++counts[p.ID][p.Amount];
    for (const uint64_t a : Split(change)) ++counts[active.Keys.ID][a];
    for (const uint64_t a : Split(reserve)) ++counts[active.Keys.ID][a];
    countStored(counts, m_state.Stored, url);
    const auto target = overBound(counts, m_consolidate_bound);
    if (!target || storedHolds(m_state.Stored, url, *target)) return {};
    Rider rider{.Inputs = smallestOf(sel.Rest, *target, kMaxConsolidationInputs)};
    if (rider.Inputs.size() < 2) return {};
    std::vector<Proof> all = sel.Selected;
    all.insert(all.end(), rider.Inputs.begin(), rider.Inputs.end());
    const uint64_t own = FeeFor(active.FeesPPK, sel.Selected);
    const uint64_t both = FeeFor(active.FeesPPK, all);
    rider.Fee = both > own ? both - own : 0;
    if (!worthItsFee(rider.Fee, Sum(rider.Inputs))) return {};
    // Its fee is a spend of its own for the per-payment limit, as it would
    // be after the payment, and one made with the payment for the daily one.
    const auto& limits = m_state.Limits;
    if (rider.Fee > 0 &&
        (limits.PerPayment < rider.Fee || !FitsDay(AddSats(usedToday(), cost), rider.Fee, limits.PerDay))) {
        return {};
    }
    return rider;
}

}  // namespace larkpost::cashu::wallet
