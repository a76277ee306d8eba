// A mint's keysets as wallets use them, kept between operations: one cache
// per mint URL for the whole process, so that a claim or a payment does not
// list the keysets and fetch their keys again each time.
//
// What is kept:
//   - the listing (GET /v1/keysets), as the mint sent it, with the time it
//     came; it serves until kKeysetListingMaxAge, until an operation that
//     needs a keyset it lacks asks again, or until Forget drops it after the
//     mint refused what it led to;
//   - the keys of each keyset (GET /v1/keys/{id}), stored only once they
//     passed VerifyKeysetID, and checked against the id again on every use
//     with the fee of the caller's listing, so a kept key set is never
//     believed beyond what a fresh fetch would be.
//
// Threads: any number of operations may use one cache at once. The state sits
// behind a plain mutex held only to read or swap it; the requests to the
// mint are made one at a time per cache under a cancellable mutex, so that
// operations that find the listing stale together make one request, and each
// waiter gives up when its own context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cashu/mint.h"
#include "client/cashu/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkpost::cashu {

// How long a listing serves without being asked again. A mint changes its
// keysets rarely (a new fee, a retired key), and a wallet that uses a retired
// one hears of it at once as a keyset refusal, which refreshes the listing;
// the bound only limits how long a change that makes nothing fail (a new fee
// on a keyset whose id does not commit to it, a newly active keyset beside
// the old one) stays unseen. An hour costs one listing an hour at most.
inline constexpr std::chrono::seconds kKeysetListingMaxAge{3600};

// NUT-00 error codes that mean the wallet's listing no longer matches the
// mint: outputs or inputs of a keyset it does not know or no longer signs
// with, or a sum that does not balance, which a changed input fee causes.
inline constexpr int64_t kTransactionUnbalanced = 11002;
inline constexpr int64_t kKeysetUnknown = 12001;
inline constexpr int64_t kKeysetInactive = 12002;
// Whether err, or an error it wraps, is the mint's refusal with one of those
// codes: worth a fresh listing and, where nothing can be spent twice, one
// more try.
bool IsKeysetRefusal(const base::Error& err);

// One listing as the mint sent it.
struct KeysetListing {
    std::vector<Keyset> Keysets;  // in the mint's order
    std::chrono::steady_clock::time_point Fetched;

    // The entry of id, or nullptr.
    const Keyset* Find(std::string_view id) const;
};
// A listing is never changed once made; a refresh replaces the pointer, so
// an operation keeps the listing it chose its keyset from, fees included.
using SharedListing = std::shared_ptr<const KeysetListing>;

class KeysetCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    KeysetCache() = default;
    KeysetCache(const KeysetCache&) = delete;
    KeysetCache& operator=(const KeysetCache&) = delete;

    // The listing held, or one asked of mint when none is held, when the one
    // held is kKeysetListingMaxAge old, or when it lacks any of the ids in
    // need (the keysets of proofs or records the caller holds). A listing
    // another operation fetched while this one waited to ask is taken as it
    // is, even if it lacks some of need: it is as new as the mint's answer
    // would be. The mint's errors pass unchanged, and nothing is kept then.
    [[nodiscard]] base::Result<SharedListing> Listing(const base::Ctx& ctx, const Mint& mint,
                                                      std::span<const std::string> need = {});
    // A listing asked of mint now, kept for the next operations.
    [[nodiscard]] base::Result<SharedListing> Refresh(const base::Ctx& ctx, const Mint& mint);
    // Drops seen if it is still the listing held, so that the next Listing
    // asks the mint; a listing fetched meanwhile by another operation stays.
    // For a listing that led to a refusal or to keys that failed their check.
    void Forget(const SharedListing& seen);

    // The keys of keyset id (Mint::Keys), checked with VerifyKeysetID against
    // fee_ppk, the fee of the listing that named the keyset: fetched once,
    // checked on every call. Keys that fail the check are not kept; the
    // error is VerifyKeysetID's or the mint's.
    [[nodiscard]] base::Result<KeysetKeys> Keys(const base::Ctx& ctx, const Mint& mint, const std::string& id,
                                                uint64_t fee_ppk);

    // -- test hooks
    // The clock the listing's age is read from; steady_clock unless set.
    void SetClockForTest(Clock now);
    // Drops the listing and the keys, as in a new process.
    void ClearForTest();

private:
    std::chrono::steady_clock::time_point now() const;
    bool fresh(const SharedListing& l) const;
    SharedListing held() const;
    // Asks the mint; the caller holds m_fetch.
    [[nodiscard]] base::Result<SharedListing> fetch(const base::Ctx& ctx, const Mint& mint);

    base::CancellableMutex m_fetch;  // held while asking the mint
    mutable std::mutex m_mu;         // guards the members below
    SharedListing m_listing;
    std::map<std::string, KeysetKeys> m_keys;  // keyset id -> keys that passed their check
    Clock m_now;
};

// The process's cache of the mint at mint.URL() (made on first use, kept
// until the process ends; trailing "/" do not make another mint).
KeysetCache& KeysetsOf(const Mint& mint);

}  // namespace larkpost::cashu
