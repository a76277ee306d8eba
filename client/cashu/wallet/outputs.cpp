// Keysets, input fees, deterministic outputs and unblinding: the machinery of
// every exchange in which the mint signs something for the wallet.
#include <algorithm>

#include "client/cashu/keyset.h"
#include "client/cashu/wallet/wallet.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;

Result<Wallet::Active> Wallet::activeKeyset(const base::Ctx& ctx, const std::string& url)
{
    auto listing = mint(url).Keysets(ctx);
    if (!listing) return tl::unexpected(std::move(listing.error()));
    std::map<std::string, uint64_t> fees;
    for (const auto& ks : *listing) fees[ks.ID] = ks.InputFeePPK;
    for (const auto& ks : *listing) {
        // Only version-01 ids can be derived from the seed (NUT-13) and
        // checked against their keys.
        if (ks.Unit != "sat" || !ks.Active || ks.ID.size() < 2 || ks.ID.compare(0, 2, "01") != 0) continue;
        auto keys = keyset(ctx, url, ks.ID, ks.InputFeePPK);
        if (!keys) return tl::unexpected(std::move(keys.error()));
        return Active{std::move(*keys), ks.InputFeePPK, std::move(fees)};
    }
    return base::Fail(ErrorKind::NotFound, "mint " + url + " has no active version-01 sat keyset");
}

Result<KeysetKeys> Wallet::keyset(const base::Ctx& ctx, const std::string& url, const std::string& id,
                                  uint64_t fee_ppk)
{
    if (const auto it = m_keys.find(id); it != m_keys.end()) return it->second;
    auto keys = mint(url).Keys(ctx, id);
    if (!keys) return tl::unexpected(std::move(keys.error()));
    // The fee is part of a version-01 id: a mint that changed it behind the
    // id is caught here.
    if (auto st = VerifyKeysetID(*keys, fee_ppk); !st) return tl::unexpected(std::move(st.error()));
    m_keys.emplace(id, *keys);
    return std::move(*keys);
}

Result<KeysetKeys> Wallet::keysetByID(const base::Ctx& ctx, const std::string& url, const std::string& id)
{
    if (const auto it = m_keys.find(id); it != m_keys.end()) return it->second;
    auto listing = mint(url).Keysets(ctx);
    if (!listing) return tl::unexpected(std::move(listing.error()));
    uint64_t fee = 0;
    bool listed = false;
    for (const auto& ks : *listing) {
        if (ks.ID == id) {
            fee = ks.InputFeePPK;
            listed = true;
        }
    }
    if (!listed) return base::Fail(ErrorKind::NotFound, "mint " + url + " no longer lists keyset " + id);
    return keyset(ctx, url, id, fee);
}

uint64_t Wallet::feeFor(const std::map<std::string, uint64_t>& fees_ppk, const std::vector<Proof>& proofs)
{
    uint64_t sum = 0;
    for (const auto& p : proofs) {
        if (const auto it = fees_ppk.find(p.ID); it != fees_ppk.end()) sum = AddSats(sum, it->second);
    }
    // NUT-02: the per-input fees in parts per thousand, rounded up.
    return sum / 1000 + (sum % 1000 != 0 ? 1 : 0);
}

std::vector<uint64_t> Split(uint64_t amount)
{
    std::vector<uint64_t> parts;
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t v = uint64_t{1} << bit;
        if ((amount & v) != 0) parts.push_back(v);
    }
    return parts;
}

std::vector<BlindedMessage> msgs(const std::vector<PendingOutput>& outs)
{
    std::vector<BlindedMessage> m;
    m.reserve(outs.size());
    for (const auto& o : outs) m.push_back(o.msg);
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

Result<std::vector<PendingOutput>> Wallet::outputs(const KeysetKeys& keyset, const std::vector<uint64_t>& amounts,
                                                   Inflight* record, std::string_view point)
{
    const uint64_t first = S.Counters.contains(keyset.ID) ? S.Counters[keyset.ID] : 0;
    auto outs = rebuild(keyset, first, amounts);
    if (!outs) return outs;
    S.Counters[keyset.ID] = first + amounts.size();
    if (record != nullptr) {
        record->Keyset = keyset.ID;
        record->Counter = first;
        record->Amounts = amounts;
        S.InFlight.push_back(*record);
    }
    // Saved before any request carries them: a counter value is never used
    // for two different outputs, whatever happens next.
    if (auto st = Save(point); !st) return tl::unexpected(std::move(st.error()));
    return outs;
}

Result<std::vector<Proof>> Wallet::unblind(const KeysetKeys& keyset, const std::vector<PendingOutput>& outs,
                                           const std::vector<BlindSignature>& sigs) const
{
    std::vector<Proof> proofs;
    const size_t n = std::min(outs.size(), sigs.size());
    proofs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto k = keyset.Keys.find(std::to_string(sigs[i].Amount));
        if (k == keyset.Keys.end()) {
            return base::Fail(ErrorKind::Decode, "mint signed unknown amount " + std::to_string(sigs[i].Amount));
        }
        auto K = parsePub(k->second);
        if (!K) return tl::unexpected(std::move(K.error()));
        auto C_ = parsePub(sigs[i].C);
        if (!C_) return tl::unexpected(std::move(C_.error()));
        auto C = Unblind(*C_, outs[i].r, *K);
        if (!C) return tl::unexpected(std::move(C.error()));
        proofs.push_back(Proof{sigs[i].Amount, sigs[i].ID, outs[i].secret, C->Hex()});
    }
    return proofs;
}

}  // namespace larkpost::cashu::wallet
