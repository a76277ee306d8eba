// Stored proofs: a wallet paid in many small payments holds tens of
// thousands of proofs, and a wallet file that held them all would be read,
// decoded, encoded and synced whole by every operation. Past kHotProofs
// proofs under one key, a save moves the smallest of them into files of
// their own (StoredProofs); the wallet file lists each with its figures,
// so balances come from the list, and an operation reads only the files
// whose proofs it is about to spend.
//
// Durability is the wallet file's: a stored file is written and synced
// (fs::ReplaceAtomic) before the wallet file that names it, and removed only
// after a wallet file that no longer names it is on disk. A crash anywhere
// leaves the old wallet file with all its files, or the new one with all
// its files, and at worst a file that no one names, whose proofs are also
// where the wallet file says.
//
// Files no longer named are removed only when this process thawed them
// from a file it loaded; a file that nothing names for another reason (a
// crash before its wallet file landed, an older version that did not know
// the list) is left where it is, for its proofs may be the only copy.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "client/cashu/hash.h"
#include "client/cashu/wallet/proofs_text.h"
#include "client/cashu/wallet/wallet.h"
#include "internal/base/wipe.h"
#include "internal/fs/fs.h"
#include "internal/nostr/hex.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

std::string StoredDir(const std::string& wallet_path) { return wallet_path + ".proofs"; }

namespace {

static_assert(kStoredFileProofs * 2 == kHotProofs, "a save leaves between half the limit and the limit in the file");

std::string storedPath(const std::string& wallet_path, const std::string& digest)
{
    return StoredDir(wallet_path) + "/" + digest + ".json";
}

std::vector<StoredAmount> amountsOf(const std::vector<Proof>& proofs)
{
    std::map<std::pair<std::string, uint64_t>, uint64_t> counts;
    for (const auto& p : proofs) ++counts[{p.ID, p.Amount}];
    std::vector<StoredAmount> out;
    out.reserve(counts.size());
    for (const auto& [what, n] : counts) out.push_back({what.first, what.second, n});
    return out;
}

bool sameAmounts(const std::vector<StoredAmount>& a, const std::vector<StoredAmount>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const StoredAmount& x, const StoredAmount& y) {
        return x.Keyset == y.Keyset && x.Amount == y.Amount && x.Count == y.Count;
    });
}

std::string fileText(const std::string& key, const std::vector<Proof>& proofs)
{
    const std::map<std::string, std::vector<Proof>> one{{key, proofs}};
    if (auto text = detail::ProofsText(one)) return std::move(*text);
    return json::Indented(json::ToValue(one), 1);
}

std::string digestOf(std::string_view text)
{
    return nostr::HexEncode(sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

// The proofs of entry, checked against its name and its figures. Errors say
// which entry and what is wrong, never a byte of the file.
Result<std::vector<Proof>> readStored(const std::string& wallet_path, const StoredProofs& entry, size_t index)
{
    const std::string at = "wallet file: stored, entry " + std::to_string(index + 1) + " (" + entry.SHA256 + ".json): ";
    auto text = fs::ReadFile(storedPath(wallet_path, entry.SHA256));
    if (!text) return tl::unexpected(Error::Wrap(at, std::move(text.error()), ErrorKind::Io));
    const base::WipeOnExit wipe{*text};
    if (digestOf(*text) != entry.SHA256) return base::Fail(ErrorKind::Decode, at + "the content does not match its name");
    std::map<std::string, std::vector<Proof>> read;
    if (!detail::ReadProofsText(*text, read)) {
        auto generic = json::Decode<std::map<std::string, std::vector<Proof>>>(*text);
        if (!generic) return base::Fail(ErrorKind::Decode, at + "not a file of proofs");
        read = std::move(*generic);
    }
    if (read.size() != 1 || read.begin()->first != entry.Key) {
        return base::Fail(ErrorKind::Decode, at + "holds the proofs of another key");
    }
    std::vector<Proof> proofs = std::move(read.begin()->second);
    const bool in_range = std::all_of(proofs.begin(), proofs.end(), [](const Proof& p) { return p.Amount <= kMaxSats; });
    if (!in_range || proofs.size() != entry.Count || Sum(proofs) != entry.Sats ||
        !sameAmounts(amountsOf(proofs), entry.Amounts)) {
        return base::Fail(ErrorKind::Decode, at + "does not hold what the wallet file lists");
    }
    return proofs;
}

// The largest and smallest amount an entry holds (of one keyset, at most
// max_amount, for the smallest).
uint64_t largestOf(const StoredProofs& e)
{
    uint64_t most = 0;
    for (const auto& a : e.Amounts) most = std::max(most, a.Amount);
    return most;
}

std::optional<uint64_t> smallestOf(const StoredProofs& e, const std::string& keyset, uint64_t max_amount)
{
    std::optional<uint64_t> least;
    for (const auto& a : e.Amounts) {
        if (a.Keyset == keyset && a.Amount <= max_amount && (!least || a.Amount < *least)) least = a.Amount;
    }
    return least;
}

}  // namespace

Status Wallet::thaw(size_t index)
{
    auto proofs = readStored(m_path, m_state.Stored[index], index);
    if (!proofs) return tl::unexpected(std::move(proofs.error()));
    StoredProofs entry = std::move(m_state.Stored[index]);
    m_state.Stored.erase(m_state.Stored.begin() + static_cast<std::ptrdiff_t>(index));
    addProofs(entry.Key, *proofs);
    m_released.push_back(std::move(entry.SHA256));
    return {};
}

Result<bool> Wallet::thawLargest(const std::string& key)
{
    std::optional<size_t> best;
    for (size_t i = 0; i < m_state.Stored.size(); ++i) {
        if (m_state.Stored[i].Key != key) continue;
        if (!best || largestOf(m_state.Stored[i]) > largestOf(m_state.Stored[*best])) best = i;
    }
    if (!best) return false;
    if (auto st = thaw(*best); !st) return tl::unexpected(std::move(st.error()));
    return true;
}

Result<bool> Wallet::thawSmallest(const std::string& key, const std::string& keyset, uint64_t max_amount)
{
    std::optional<size_t> best;
    std::optional<uint64_t> least;
    for (size_t i = 0; i < m_state.Stored.size(); ++i) {
        if (m_state.Stored[i].Key != key) continue;
        const auto small = smallestOf(m_state.Stored[i], keyset, max_amount);
        if (small && (!least || *small < *least)) {
            best = i;
            least = small;
        }
    }
    if (!best) return false;
    if (auto st = thaw(*best); !st) return tl::unexpected(std::move(st.error()));
    return true;
}

void Wallet::thawAll(const std::string& key)
{
    // Booked in one go: addProofs looks through every proof held, once.
    std::vector<Proof> read;
    for (size_t i = m_state.Stored.size(); i-- > 0;) {
        if (m_state.Stored[i].Key != key) continue;
        auto proofs = readStored(m_path, m_state.Stored[i], i);
        if (proofs) {
            read.insert(read.end(), std::make_move_iterator(proofs->begin()), std::make_move_iterator(proofs->end()));
            m_released.push_back(m_state.Stored[i].SHA256);
        }
        // A file that cannot be read, or does not hold what the list says,
        // leaves the list but stays on disk: its sats were never spendable
        // here, and the restore that follows finds its unspent proofs at the
        // mint again. Kept, they would stand beside those in the balance.
        m_state.Stored.erase(m_state.Stored.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!read.empty()) addProofs(key, read);
}

Status Wallet::storeOverflow()
{
    const size_t limit = std::max<size_t>(m_hot_limit, 1);
    const size_t per_file = std::max<size_t>(limit / 2, 1);
    struct Planned {
        std::string key;
        std::vector<size_t> taken;  // positions in the key's proofs, ascending
        std::vector<StoredProofs> entries;
        std::vector<std::string> texts;
    };
    std::vector<Planned> plan;
    for (const auto& held : m_state.Proofs) {
        // Named, not bound: clang 14 lets no lambda capture a structured binding.
        const std::string& key = held.first;
        const std::vector<Proof>& proofs = held.second;
        if (proofs.size() <= limit || SplitPending(key)) continue;
        // The smallest proofs go (file order among equals): payments take
        // the largest first and seldom need a file read, and consolidation,
        // which takes the smallest, reads the few files that hold them.
        std::vector<size_t> order(proofs.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return proofs[a].Amount < proofs[b].Amount; });
        const size_t files = (proofs.size() - limit + per_file - 1) / per_file;
        Planned p{.key = key, .taken = {}, .entries = {}, .texts = {}};
        for (size_t f = 0; f < files; ++f) {
            std::vector<Proof> group;
            for (size_t j = f * per_file; j < std::min(order.size(), (f + 1) * per_file); ++j) {
                group.push_back(proofs[order[j]]);
                p.taken.push_back(order[j]);
            }
            std::string text = fileText(key, group);
            p.entries.push_back(StoredProofs{.Key = key,
                                             .SHA256 = digestOf(text),
                                             .Count = group.size(),
                                             .Sats = Sum(group),
                                             .Amounts = amountsOf(group)});
            p.texts.push_back(std::move(text));
        }
        std::sort(p.taken.begin(), p.taken.end());
        plan.push_back(std::move(p));
    }
    if (plan.empty()) return {};

    Status written = fs::MakeDirs(StoredDir(m_path), 0700);
    for (auto& p : plan) {
        for (size_t f = 0; f < p.entries.size() && written; ++f) {
            // A file of that name holds these very proofs (the name is their
            // digest), so replacing it changes nothing a reader may see.
            written = fs::ReplaceAtomic(storedPath(m_path, p.entries[f].SHA256), p.texts[f], 0600);
        }
        for (auto& text : p.texts) base::Wipe(text);
    }
    if (!written) return written;

    for (auto& p : plan) {
        std::vector<Proof>& proofs = m_state.Proofs[p.key];
        size_t next = 0;
        size_t kept = 0;
        for (size_t i = 0; i < proofs.size(); ++i) {
            if (next < p.taken.size() && p.taken[next] == i) {
                ++next;
                continue;
            }
            if (kept != i) proofs[kept] = std::move(proofs[i]);
            ++kept;
        }
        proofs.resize(kept);
        for (auto& e : p.entries) m_state.Stored.push_back(std::move(e));
    }
    return {};
}

void Wallet::removeReleased()
{
    if (m_released.empty()) return;
    std::set<std::string_view> named;
    for (const auto& e : m_state.Stored) named.insert(e.SHA256);
    for (const auto& digest : m_released) {
        // Best effort: a file left behind is only space.
        if (!named.contains(digest)) (void)::unlink(storedPath(m_path, digest).c_str());
    }
    m_released.clear();
}

Result<std::map<std::string, std::vector<Proof>>> Wallet::AllProofs() const
{
    std::map<std::string, std::vector<Proof>> all = m_state.Proofs;
    for (size_t i = 0; i < m_state.Stored.size(); ++i) {
        auto proofs = readStored(m_path, m_state.Stored[i], i);
        if (!proofs) return tl::unexpected(std::move(proofs.error()));
        auto& dest = all[m_state.Stored[i].Key];
        dest.insert(dest.end(), std::make_move_iterator(proofs->begin()), std::make_move_iterator(proofs->end()));
    }
    return all;
}

}  // namespace larkpost::cashu::wallet
