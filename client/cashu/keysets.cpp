#include "client/cashu/keysets.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "client/cashu/keyset.h"

namespace larkpost::cashu {

using base::Result;

bool IsKeysetRefusal(const base::Error& err)
{
    return IsMintCode(err, kKeysetUnknown) || IsMintCode(err, kKeysetInactive) ||
           IsMintCode(err, kTransactionUnbalanced);
}

const Keyset* KeysetListing::Find(std::string_view id) const
{
    const auto it = std::find_if(Keysets.begin(), Keysets.end(), [&](const Keyset& ks) { return ks.ID == id; });
    return it == Keysets.end() ? nullptr : &*it;
}

std::chrono::steady_clock::time_point KeysetCache::now() const
{
    Clock clock;
    {
        std::lock_guard lock{m_mu};
        clock = m_now;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

bool KeysetCache::fresh(const SharedListing& l) const
{
    // A clock that went back (a test's, say) never makes a listing younger
    // than it is allowed to be: both ends of the age are the same clock's.
    return l && now() - l->Fetched < kKeysetListingMaxAge;
}

SharedListing KeysetCache::held() const
{
    std::lock_guard lock{m_mu};
    return m_listing;
}

Result<SharedListing> KeysetCache::fetch(const base::Ctx& ctx, const Mint& mint)
{
    auto keysets = mint.Keysets(ctx);
    if (!keysets) return tl::unexpected(std::move(keysets.error()));
    auto listing = std::make_shared<const KeysetListing>(KeysetListing{std::move(*keysets), now()});
    std::lock_guard lock{m_mu};
    m_listing = listing;
    return SharedListing{std::move(listing)};
}

Result<SharedListing> KeysetCache::Listing(const base::Ctx& ctx, const Mint& mint, std::span<const std::string> need)
{
    auto usable = [&](const SharedListing& l) {
        return fresh(l) &&
               std::all_of(need.begin(), need.end(), [&](const std::string& id) { return l->Find(id) != nullptr; });
    };
    const SharedListing seen = held();
    if (usable(seen)) return seen;
    auto guard = m_fetch.Lock(ctx);
    if (!guard) return tl::unexpected(std::move(guard.error()));
    // Whatever another operation fetched while this one waited is newer than
    // what this one found lacking.
    if (SharedListing now = held(); now && now != seen && fresh(now)) return now;
    return fetch(ctx, mint);
}

Result<SharedListing> KeysetCache::Refresh(const base::Ctx& ctx, const Mint& mint)
{
    auto guard = m_fetch.Lock(ctx);
    if (!guard) return tl::unexpected(std::move(guard.error()));
    return fetch(ctx, mint);
}

void KeysetCache::Forget(const SharedListing& seen)
{
    std::lock_guard lock{m_mu};
    if (m_listing == seen) m_listing.reset();
}

Result<KeysetKeys> KeysetCache::Keys(const base::Ctx& ctx, const Mint& mint, const std::string& id,
                                     uint64_t fee_ppk)
{
    auto kept = [&]() -> std::optional<KeysetKeys> {
        std::lock_guard lock{m_mu};
        const auto it = m_keys.find(id);
        return it == m_keys.end() ? std::nullopt : std::optional<KeysetKeys>{it->second};
    };
    std::optional<KeysetKeys> keys = kept();
    if (!keys) {
        auto guard = m_fetch.Lock(ctx);
        if (!guard) return tl::unexpected(std::move(guard.error()));
        keys = kept();
        if (!keys) {
            auto got = mint.Keys(ctx, id);
            if (!got) return tl::unexpected(std::move(got.error()));
            // The fee is part of a version-01 id: a mint that changed it
            // behind the id is caught here, and its keys are not kept.
            if (auto st = VerifyKeysetID(*got, fee_ppk); !st) return tl::unexpected(std::move(st.error()));
            std::lock_guard lock{m_mu};
            return m_keys.emplace(id, std::move(*got)).first->second;
        }
    }
    // Kept keys passed their check with the fee of the listing that first
    // named them; this caller's listing may say another fee.
    if (auto st = VerifyKeysetID(*keys, fee_ppk); !st) return tl::unexpected(std::move(st.error()));
    return std::move(*keys);
}

void KeysetCache::SetClockForTest(Clock now)
{
    std::lock_guard lock{m_mu};
    m_now = std::move(now);
}

void KeysetCache::ClearForTest()
{
    std::lock_guard lock{m_mu};
    m_listing.reset();
    m_keys.clear();
}

KeysetCache& KeysetsOf(const Mint& mint)
{
    // Never destroyed: a tool call still running on its own thread while
    // the process exits may yet reach for it.
    static auto* mu = new std::mutex;
    static auto* caches = new std::map<std::string, std::unique_ptr<KeysetCache>, std::less<>>;
    std::lock_guard lock{*mu};
    auto& cache = (*caches)[mint.URL()];
    if (!cache) cache = std::make_unique<KeysetCache>();
    return *cache;
}

}  // namespace larkpost::cashu
