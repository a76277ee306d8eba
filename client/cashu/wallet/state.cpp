// The wallet file, the wallet lock, balances and the mint client cache.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "client/cashu/wallet/wallet.h"
#include "internal/fs/fs.h"
#include "internal/http/escape.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

// ---- The file -----------------------------------------------------------------

std::string EncodeState(const State& s) { return json::Indented(json::ToValue(s), 1); }

Result<State> DecodeState(std::string_view text) { return json::Decode<State>(text); }

std::optional<PendingKey> splitPending(std::string_view key)
{
    const size_t i = key.find(kPendingMark);
    if (i == std::string_view::npos) return std::nullopt;
    return PendingKey{std::string{key.substr(0, i)}, std::string{key.substr(i + kPendingMark.size())}};
}

std::string pendingKey(std::string_view mint_url, std::string_view quote)
{
    return std::string{mint_url} + std::string{kPendingMark} + std::string{quote};
}

std::string ClaimKey(std::string_view mint_url, std::string_view quote_id)
{
    return http::WithoutTrailingSlashes(mint_url) + "|" + std::string{quote_id};
}

std::string DefaultPath()
{
    const char* home = std::getenv("HOME");
    const std::filesystem::path base = home != nullptr ? home : "";
    return (base / ".config" / "larkpost" / "wallet.json").string();
}

const LimitError* AsLimitError(const Error& err) { return base::FindPayload<LimitError>(err); }

uint64_t Sum(const std::vector<Proof>& proofs)
{
    uint64_t total = 0;
    for (const auto& p : proofs) total += p.Amount;
    return total;
}

// ---- The lock -----------------------------------------------------------------

namespace {

// One mutex per wallet path for the whole process: threads queue here
// instead of polling the lock file. The lock file still decides, so two
// spellings of one path, or two processes, exclude each other too.
std::shared_ptr<base::CancellableMutex> pathMutex(const std::string& path)
{
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<base::CancellableMutex>> mutexes;
    std::error_code ec;
    std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec) key = path;
    std::lock_guard lk{mu};
    auto& weak = mutexes[key];
    auto m = weak.lock();
    if (!m) {
        m = std::make_shared<base::CancellableMutex>();
        weak = m;
    }
    return m;
}

std::string dirOf(const std::string& path)
{
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

}  // namespace

Result<std::unique_ptr<Wallet::Lock>> Wallet::lock(const base::Ctx& ctx)
{
    auto mu = pathMutex(m_path);
    auto guard = mu->Lock(ctx);
    if (!guard) return tl::unexpected(std::move(guard.error()));
    if (auto st = fs::MakeDirs(dirOf(m_path), 0700); !st) return tl::unexpected(std::move(st.error()));
    auto file = fs::FileLock::Acquire(ctx, m_path + ".lock");
    if (!file) return tl::unexpected(std::move(file.error()));
    return std::make_unique<Lock>(std::move(mu), std::move(*guard), std::move(*file));
}

// ---- Open, create, save -----------------------------------------------------------

Wallet::Wallet(std::string path, const nostr::SecretKey& key)
    : Now{[] { return static_cast<int64_t>(std::time(nullptr)); }},
      m_path{std::move(path)},
      m_sk{key},
      m_seed{SeedFromNostrKey(key.bytes())}
{
}

Wallet::~Wallet() = default;

void Wallet::fill()
{
    // Absent maps decode as empty maps already; only the limits need a rule.
    if (S.Limits.PerPayment == 0 && S.Limits.PerDay == 0) S.Limits = kDefaultLimits;
}

Status Wallet::reload()
{
    auto text = fs::ReadFile(m_path);
    if (!text) {
        if (text.error().kind() == ErrorKind::NotFound) {
            return base::Fail(Error::WithCause(ErrorKind::NotFound, std::string{kNotSetUp}, std::move(text.error())));
        }
        return tl::unexpected(std::move(text.error()));
    }
    auto state = DecodeState(*text);
    if (!state) return tl::unexpected(Error::Wrap("wallet file: ", std::move(state.error()), ErrorKind::Decode));
    S = std::move(*state);
    fill();
    return {};
}

Result<std::unique_ptr<Wallet>> Wallet::Open(const std::string& path, const nostr::SecretKey& key)
{
    std::unique_ptr<Wallet> w{new Wallet(path, key)};
    if (auto st = w->reload(); !st) return tl::unexpected(std::move(st.error()));
    return w;
}

Result<std::unique_ptr<Wallet>> Wallet::Create(const base::Ctx& ctx, const std::string& path,
                                               const nostr::SecretKey& key, const std::string& mint_url)
{
    std::unique_ptr<Wallet> w{new Wallet(path, key)};
    auto held = w->lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (auto r = w->reload(); !r) return tl::unexpected(std::move(r.error()));
        return w;
    }
    if (errno != ENOENT) {
        // Something may be there that we cannot see: never risk replacing a
        // file that holds proofs.
        return base::Fail(ErrorKind::Io, "wallet file " + path + ": " + std::strerror(errno));
    }
    w->S = State{};
    w->S.Version = 1;
    w->S.Mint = mint_url;
    w->S.Limits = kDefaultLimits;
    if (auto r = w->Save("create"); !r) return tl::unexpected(std::move(r.error()));
    return w;
}

Status Wallet::Save(std::string_view point)
{
    if (auto st = fs::MakeDirs(dirOf(m_path), 0700); !st) return st;
    if (auto st = fs::ReplaceAtomic(m_path, EncodeState(S), 0600); !st) return st;
    if (OnSave) OnSave(point);
    return {};
}

Status Wallet::Update(const base::Ctx& ctx, const std::function<Status(Wallet&)>& fn)
{
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto st = reload(); !st) return st;
    return fn(*this);
}

// ---- Balances -------------------------------------------------------------------

uint64_t Wallet::Balance() const
{
    uint64_t total = 0;
    for (const auto& [key, proofs] : S.Proofs) {
        if (!splitPending(key)) total += Sum(proofs);
    }
    return total;
}

uint64_t Wallet::BalanceAt(const std::string& key) const
{
    const auto it = S.Proofs.find(key);
    return it == S.Proofs.end() ? 0 : Sum(it->second);
}

uint64_t Wallet::Pending() const
{
    uint64_t total = 0;
    for (const auto& [key, proofs] : S.Proofs) {
        if (splitPending(key)) total += Sum(proofs);
    }
    for (const auto& record : S.InFlight) total += Sum(record.Inputs);
    return total;
}

const Mint& Wallet::mint(const std::string& url)
{
    auto it = m_mints.find(url);
    if (it == m_mints.end()) it = m_mints.emplace(url, NewMint(url)).first;
    return it->second;
}

// ---- Bookkeeping helpers ------------------------------------------------------------

void Wallet::addProofs(const std::string& key, const std::vector<Proof>& proofs)
{
    std::set<std::string> held;
    for (const auto& [k, list] : S.Proofs) {
        for (const auto& p : list) held.insert(p.Secret);
    }
    for (const auto& record : S.InFlight) {
        for (const auto& p : record.Inputs) held.insert(p.Secret);
    }
    auto& dest = S.Proofs[key];
    for (const auto& p : proofs) {
        if (held.insert(p.Secret).second) dest.push_back(p);
    }
}

void Wallet::dropInflight(const Inflight& record)
{
    // Copies first: record may be an element of the list being erased from.
    // Counter values are never reused, so keyset and counter name a record;
    // a melt without blank outputs uses none, and its quote names it.
    const std::string keyset = record.Keyset;
    const uint64_t counter = record.Counter;
    const std::string kind = record.Kind;
    const std::string quote = record.Quote;
    std::erase_if(S.InFlight, [&](const Inflight& r) {
        return r.Keyset == keyset && r.Counter == counter && r.Kind == kind && r.Quote == quote;
    });
}

Inflight* Wallet::findMeltRecord(const std::string& url, const std::string& quote)
{
    for (auto& r : S.InFlight) {
        if (r.Kind == "melt" && r.Mint == url && r.Quote == quote) return &r;
    }
    return nullptr;
}

}  // namespace larkpost::cashu::wallet
