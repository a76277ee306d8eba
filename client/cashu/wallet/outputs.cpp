// Keysets, input fees, deterministic outputs and unblinding: the machinery of
// every exchange in which the mint signs something for the wallet.
#include <algorithm>
#include <set>

#include "client/cashu/keyset.h"
#include "internal/nostr/hex.h"
#include "client/cashu/wallet/wallet.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;

Result<Wallet::Active> Wallet::ActiveKeyset(const base::Ctx& ctx, const std::string& url,
                                            std::span<const Proof> held)
{
    const Mint& mint = MintClient(url);
    KeysetCache& cache = KeysetsOf(mint);
    // Proofs of a keyset the kept listing lacks would be priced at no fee,
    // and the mint would refuse the sum.
    std::set<std::string> ids;
    for (const auto& p : held) ids.insert(p.ID);
    const std::vector<std::string> need(ids.begin(), ids.end());
    auto listing = cache.Listing(ctx, mint, need);
    if (!listing) return tl::unexpected(std::move(listing.error()));
    std::map<std::string, uint64_t> fees;
    for (const auto& ks : (*listing)->Keysets) fees[ks.ID] = ks.InputFeePPK;
    for (const auto& ks : (*listing)->Keysets) {
        // Only version-01 ids can be derived from the seed (NUT-13) and
        // checked against their keys.
        if (ks.Unit != "sat" || !ks.Active || ks.ID.size() < 2 || ks.ID.compare(0, 2, "01") != 0) continue;
        auto keys = cache.Keys(ctx, mint, ks.ID, ks.InputFeePPK);
        if (!keys) {
            // The next operation asks for a listing of its own, as it would
            // have without the cache.
            cache.Forget(*listing);
            return tl::unexpected(std::move(keys.error()));
        }
        return Active{std::move(*keys), ks.InputFeePPK, std::move(fees), std::move(*listing)};
    }
    cache.Forget(*listing);
    return base::Fail(ErrorKind::NotFound, "mint " + url + " has no active version-01 sat keyset");
}

Result<KeysetKeys> Wallet::VerifiedKeyset(const base::Ctx& ctx, const std::string& url, const std::string& id,
                                          uint64_t fee_ppk)
{
    const Mint& mint = MintClient(url);
    return KeysetsOf(mint).Keys(ctx, mint, id, fee_ppk);
}

Result<KeysetKeys> Wallet::keysetByID(const base::Ctx& ctx, const std::string& url, const std::string& id)
{
    const Mint& mint = MintClient(url);
    KeysetCache& cache = KeysetsOf(mint);
    const std::string need[] = {id};
    auto listing = cache.Listing(ctx, mint, need);
    if (!listing) return tl::unexpected(std::move(listing.error()));
    const Keyset* ks = (*listing)->Find(id);
    if (ks == nullptr) return base::Fail(ErrorKind::NotFound, "mint " + url + " no longer lists keyset " + id);
    return cache.Keys(ctx, mint, id, ks->InputFeePPK);
}

uint64_t Wallet::FeeFor(const std::map<std::string, uint64_t>& fees_ppk, const std::vector<Proof>& proofs)
{
    uint64_t sum = 0;
    for (const auto& p : proofs) {
        if (const auto it = fees_ppk.find(p.ID); it != fees_ppk.end()) sum = AddSats(sum, it->second);
    }
    return InputFee(sum);
}

uint64_t InputFee(uint64_t ppk_sum) { return ppk_sum / 1000 + (ppk_sum % 1000 != 0 ? 1 : 0); }

std::vector<uint64_t> Split(uint64_t amount)
{
    std::vector<uint64_t> parts;
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t v = uint64_t{1} << bit;
        if ((amount & v) != 0) parts.push_back(v);
    }
    return parts;
}

std::vector<BlindedMessage> BlindedMessages(const std::vector<PendingOutput>& outs)
{
    std::vector<BlindedMessage> m;
    m.reserve(outs.size());
    for (const auto& o : outs) m.push_back(o.Message);
    return m;
}

Result<std::vector<PendingOutput>> Wallet::rebuild(const KeysetKeys& keyset, uint64_t counter,
                                                   const std::vector<uint64_t>& amounts) const
{
    std::vector<PendingOutput> outs;
    outs.reserve(amounts.size());
    for (const uint64_t amount : amounts) {
        auto derived = DeriveV2(m_seed.Bytes(), keyset.ID, counter);
        if (!derived) return tl::unexpected(std::move(derived.error()));
        auto b = Blind(derived->Secret, derived->R);
        if (!b) return tl::unexpected(std::move(b.error()));
        outs.push_back(PendingOutput{BlindedMessage{amount, keyset.ID, b->Hex()}, std::move(derived->Secret),
                                     std::move(derived->R)});
        ++counter;
    }
    return outs;
}

Result<std::vector<PendingOutput>> Wallet::Outputs(const KeysetKeys& keyset, const std::vector<uint64_t>& amounts,
                                                   Inflight* record, std::string_view point)
{
    const uint64_t first = m_state.Counters.contains(keyset.ID) ? m_state.Counters[keyset.ID] : 0;
    auto outs = rebuild(keyset, first, amounts);
    if (!outs) return outs;
    m_state.Counters[keyset.ID] = first + amounts.size();
    if (record != nullptr) {
        record->Keyset = keyset.ID;
        record->Counter = first;
        record->Amounts = amounts;
        m_state.InFlight.push_back(*record);
    }
    // Saved before any request carries them: a counter value is never used
    // for two different outputs, whatever happens next.
    if (auto st = Save(point); !st) return tl::unexpected(std::move(st.error()));
    return outs;
}

namespace {

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string ordinal(size_t i) { return "output " + std::to_string(i); }

// The NUT-12 proof of one signature against the key of its amount and the
// B_ the wallet sent. An absent proof passes: mints need not send one.
base::Status checkDLEQ(const BlindSignature& sig, const Point& K, const Point& C_, const std::string& B_hex,
                       size_t i)
{
    if (!sig.DLEQ) return {};
    auto B_ = parsePub(B_hex);
    if (!B_) return tl::unexpected(std::move(B_.error()));
    auto e = nostr::HexDecode(sig.DLEQ->E);
    auto s = nostr::HexDecode(sig.DLEQ->S);
    if (!e || !s || !VerifyDLEQ(K, *B_, C_, *e, *s)) {
        return base::Fail(ErrorKind::Crypto, "cashu: the mint's DLEQ proof for " + ordinal(i) + " does not hold");
    }
    return {};
}

}  // namespace

// Every signature must be for the output at its place: the keyset asked for,
// the amount asked for (or, for a blank output of amount 0, a power of two
// the caller bounds), and, when the mint proves it (NUT-12), made with the
// key of that amount. A mint, or anything between, that sends more sats than
// were asked for, another keyset's signature or a point it did not sign
// would otherwise be booked as money.
Result<std::vector<Proof>> Wallet::UnblindOutputs(const KeysetKeys& keyset, const std::vector<PendingOutput>& outs,
                                                  const std::vector<BlindSignature>& sigs)
{
    std::vector<Proof> proofs;
    const size_t n = std::min(outs.size(), sigs.size());
    proofs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const BlindSignature& sig = sigs[i];
        const BlindedMessage& asked = outs[i].Message;
        if (sig.ID != keyset.ID || sig.ID != asked.ID) {
            return base::Fail(ErrorKind::Decode, "mint signed " + ordinal(i) + " with keyset " + sig.ID + ", asked " +
                                                     asked.ID);
        }
        if (asked.Amount != 0 ? sig.Amount != asked.Amount : !isPowerOfTwo(sig.Amount)) {
            return base::Fail(ErrorKind::Decode, "mint signed " + std::to_string(sig.Amount) + " sats for " +
                                                     ordinal(i) + " of " + std::to_string(asked.Amount));
        }
        const auto k = keyset.Keys.find(std::to_string(sig.Amount));
        if (k == keyset.Keys.end()) {
            return base::Fail(ErrorKind::Decode, "mint signed unknown amount " + std::to_string(sig.Amount));
        }
        auto K = parsePub(k->second);
        if (!K) return tl::unexpected(std::move(K.error()));
        auto C_ = parsePub(sig.C);
        if (!C_) return tl::unexpected(std::move(C_.error()));
        if (auto st = checkDLEQ(sig, *K, *C_, asked.B, i); !st) return tl::unexpected(std::move(st.error()));
        auto C = Unblind(*C_, outs[i].R, *K);
        if (!C) return tl::unexpected(std::move(C.error()));
        proofs.push_back(Proof{sig.Amount, sig.ID, outs[i].Secret, C->Hex()});
    }
    return proofs;
}

Result<std::vector<Proof>> Wallet::AcceptSigned(const base::Ctx& ctx, const KeysetKeys& keyset,
                                                const std::vector<PendingOutput>& outs,
                                                const std::vector<BlindSignature>& sigs, const Inflight& record)
{
    auto proofs = UnblindOutputs(keyset, outs, sigs);
    if (proofs) return proofs;
    // An answer that fails its checks counts as no answer: the mint's own
    // record of these outputs (NUT-09) is asked, and checked the same way.
    // If that fails too, nothing is booked and the request stays in flight.
    auto again = recoverOutputs(ctx, record);
    if (!again || again->size() != outs.size()) return proofs;
    return again;
}

Result<std::vector<Proof>> CheckChange(const KeysetKeys& keyset,
                                       const std::vector<PendingOutput>& blank,
                                       const std::vector<BlindSignature>& change, uint64_t cap)
{
    // NUT-08: one signature at most per blank output, and together no more
    // than the fee reserve the payment left over.
    if (change.size() > blank.size()) {
        return base::Fail(ErrorKind::Decode, "mint returned " + std::to_string(change.size()) +
                                                 " change signatures for " + std::to_string(blank.size()) +
                                                 " blank outputs");
    }
    auto proofs = Wallet::UnblindOutputs(keyset, blank, change);
    if (!proofs) return proofs;
    if (auto st = ChangeWithin(*proofs, cap); !st) return tl::unexpected(std::move(st.error()));
    return proofs;
}

base::Status ChangeWithin(const std::vector<Proof>& proofs, uint64_t cap)
{
    uint64_t total = 0;
    for (const auto& p : proofs) {
        if (p.Amount > cap - total) {
            return base::Fail(ErrorKind::Decode, "mint returned more change than the " + std::to_string(cap) +
                                                     " sats the payment left over");
        }
        total += p.Amount;
    }
    return {};
}

Result<std::vector<Proof>> Wallet::AcceptChange(const base::Ctx& ctx, const KeysetKeys& keyset,
                                                const std::vector<PendingOutput>& blank,
                                                const std::vector<BlindSignature>& change, uint64_t cap,
                                                const Inflight& record)
{
    auto proofs = CheckChange(keyset, blank, change, cap);
    if (proofs) return proofs;
    auto again = recoverOutputs(ctx, record);
    if (!again || !ChangeWithin(*again, cap)) return proofs;
    return again;
}

}  // namespace larkpost::cashu::wallet
