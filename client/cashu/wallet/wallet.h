// The built-in ecash wallet: one JSON file of proofs (bearer money) at one
// Cashu mint, filled through a Lightning-address service and spent by
// melting proofs to pay Lightning invoices.
//
// Every money operation (PayExact, MintPaidQuote, Settle, Restore, the limit
// changes of the owner's command) runs under the wallet lock: a process-wide
// mutex per path plus an advisory lock file, held from a fresh load of the
// file to its last save. Two tool calls or two processes on one file
// therefore never drop each other's proofs, claim marks or spend records, and
// two payments at once cannot beat the daily limit.
//
// Whatever the mint is asked to sign is written down before the request
// leaves (the derivation counters and an "inflight" entry), and whatever it
// may spend is filed under a pending key first, so a crash, a lost answer or
// a cancelled call leaves enough in the file for Settle to find the money
// again (NUT-07 states, NUT-09 restore of deterministic outputs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cashu/crypto.h"
#include "client/cashu/derive.h"
#include "client/cashu/keysets.h"
#include "client/cashu/mint.h"
#include "client/cashu/records.h"
#include "client/cashu/wallet/states.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fs/fs.h"
#include "internal/json/json.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {
class Zapdock;
}

namespace larkpost::cashu::wallet {

// ---- The file ---------------------------------------------------------------

// One completed payment, for the daily limit.
struct Spend {
    int64_t At = 0;     // Unix seconds when it was booked
    uint64_t Sats = 0;  // what it cost in total, fees included

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("at", &Spend::At), json::F("sats", &Spend::Sats));
    }
};

struct Limits {
    uint64_t PerPayment = 0;  // largest cost of one payment
    uint64_t PerDay = 0;      // largest cost of all payments in the last 24 hours
    // A payment that costs more is made only once the principal approved
    // it (PayExact's `approved`). Unset, nothing is asked, and the member is
    // left out of the file, which then reads as it did before there was one.
    std::optional<uint64_t> ConfirmAbove;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("per_payment_sats", &Limits::PerPayment),
                               json::F("per_day_sats", &Limits::PerDay),
                               json::F("confirm_above_sats", &Limits::ConfirmAbove, json::OmitEmpty));
    }
};

inline constexpr Limits kDefaultLimits{.PerPayment = 100, .PerDay = 1000};

// Outputs handed to a mint whose answer is not booked yet. The outputs are
// deterministic (seed, keyset, counter), so the entry keeps only what is
// needed to build them again and ask the mint for their signatures (NUT-09).
struct Inflight {
    // The kind's word in the file (ToText of an InflightKind). Kept as the
    // text read, so that an entry of a kind this program does not know is
    // written back as it was.
    std::string Kind;
    std::string Mint;               // the mint URL, as its proofs are filed
    std::string Quote;              // mint quote ("mint") or melt quote ("melt")
    std::string Claim;              // "mint": the claim key to mark once booked
    std::string Keyset;             // keyset of the outputs
    uint64_t Counter = 0;           // counter of the first output
    std::vector<uint64_t> Amounts;  // one per output, in order (0: NUT-08 blank)
    std::vector<Proof> Inputs;      // "swap": the inputs, out of Proofs meanwhile
    // "melt": Unix seconds when the request left, while no answer has come
    // back; 0 once the mint has answered it.
    int64_t Sent = 0;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("kind", &Inflight::Kind), json::F("mint", &Inflight::Mint),
                               json::F("quote", &Inflight::Quote, json::OmitEmpty),
                               json::F("claim", &Inflight::Claim, json::OmitEmpty),
                               json::F("keyset", &Inflight::Keyset), json::F("counter", &Inflight::Counter),
                               json::F("amounts", &Inflight::Amounts),
                               json::F("inputs", &Inflight::Inputs, json::OmitEmpty),
                               json::F("sent", &Inflight::Sent, json::OmitEmpty));
    }

    InflightKind KindOf() const { return ParseInflightKind(Kind); }
};

// Proofs kept in a file of their own beside the wallet file (in the
// directory StoredDir names), so that a wallet of many proofs reads and
// writes what an operation needs instead of every proof it holds. The
// wallet file lists each such file with what it holds: the balance and the
// choice of which file to read come from the list alone. A file is named by
// the SHA-256 of its content, which is checked on every read, and holds one
// JSON object of one member: the proof key, and its proofs as the wallet
// file would list them.
struct StoredAmount {
    std::string Keyset;
    uint64_t Amount = 0;
    uint64_t Count = 0;  // how many proofs of that keyset and amount

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("keyset", &StoredAmount::Keyset), json::F("amount", &StoredAmount::Amount),
                               json::F("proofs", &StoredAmount::Count));
    }
};
struct StoredProofs {
    std::string Key;     // the proof key they are filed under, never a pending one
    std::string SHA256;  // 64 lower-case hex digits: the file's name, without ".json"
    uint64_t Count = 0;  // proofs in the file
    uint64_t Sats = 0;   // their sum
    // Per keyset and amount, in ascending (keyset, amount) order.
    std::vector<StoredAmount> Amounts;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("key", &StoredProofs::Key), json::F("sha256", &StoredProofs::SHA256),
                               json::F("proofs", &StoredProofs::Count), json::F("sats", &StoredProofs::Sats),
                               json::F("amounts", &StoredProofs::Amounts));
    }
};

// A proof key keeps at most this many proofs in the wallet file itself;
// past it, a save moves its smallest proofs out in files of
// kStoredFileProofs each. Wallets of up to this many proofs a key have no
// stored files and keep the single file's shape.
inline constexpr size_t kHotProofs = 1024;
inline constexpr size_t kStoredFileProofs = 512;

// The directory of a wallet file's stored proofs: the path with ".proofs".
std::string StoredDir(const std::string& wallet_path);

// The content of the wallet file.
struct State {
    int64_t Version = 0;
    std::string Mint;                                  // where payments are made from
    std::map<std::string, uint64_t> Counters;          // keyset id -> next free counter
    std::map<std::string, std::vector<Proof>> Proofs;  // proof key -> proofs held in the file itself
    std::map<std::string, int64_t> Claimed;            // claim key -> Unix seconds
    std::optional<std::vector<Spend>> Spends;          // null until the first payment
    wallet::Limits Limits;
    // Requests whose outputs are not booked yet. Left out when empty, so
    // files without anything in flight keep the original shape; readers
    // that do not know it ignore it.
    std::vector<Inflight> InFlight;
    // Proofs in files of their own (StoredProofs), in the order they were
    // stored. Left out when empty, as in every file of a wallet that never
    // held more than kHotProofs proofs under one key.
    std::vector<StoredProofs> Stored;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("version", &State::Version), json::F("mint", &State::Mint),
                               json::F("counters", &State::Counters), json::F("proofs", &State::Proofs),
                               json::F("stored", &State::Stored, json::OmitEmpty),
                               json::F("claimed", &State::Claimed), json::F("spends", &State::Spends),
                               json::F("limits", &State::Limits),
                               json::F("inflight", &State::InFlight, json::OmitEmpty));
    }
};

// What the file's head says of the whole file, written by EncodeState right
// after "version" and "mint" and never read into State: a reader that wants
// the balance alone reads a few kilobytes instead of every proof. Bytes is
// the length of the file they were written for: totals in a file of another
// length (edited by hand, say) are not believed. Older versions read past
// the member and write files without it, which are read in full.
inline constexpr std::string_view kTotalsMember = "totals";
struct FileTotals {
    uint64_t Bytes = 0;    // the file's length, these digits included
    uint64_t Balance = 0;  // spendable sats (Wallet::Balance)
    uint64_t Pending = 0;  // sats pending or held by requests in flight (Wallet::Pending)
    // Limits::ConfirmAbove, so that whoami tells the agent of the threshold
    // from the head too; left out while unset.
    std::optional<uint64_t> ConfirmAbove;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("bytes", &FileTotals::Bytes), json::F("balance_sats", &FileTotals::Balance),
                               json::F("pending_sats", &FileTotals::Pending),
                               json::F("confirm_above_sats", &FileTotals::ConfirmAbove, json::OmitEmpty));
    }
};
uint64_t SpendableSats(const State& s);
uint64_t PendingSats(const State& s);

// The file's text: one-space indent, sorted map keys, no final newline, the
// totals after the mint.
std::string EncodeState(const State& s);
// The totals at the head of a file of file_size bytes, when they stand
// before any member but "version" and "mint" and name that size; nullopt
// for files written without them (by older versions) and for anything else.
std::optional<FileTotals> HeadTotals(std::string_view head, uint64_t file_size);
// Errors have kind Decode and give a position only (line and column of a
// syntax error; the member and entry of a wrong type, or of an amount above
// kMaxSats), never a byte of the file's content.
[[nodiscard]] base::Result<State> DecodeState(std::string_view text);

inline constexpr std::string_view kPendingMark = "#pending:";

// How long a melt request that never got an answer may still reach the mint
// and be carried out. Until then an unpaid quote does not free its inputs:
// the request may be sitting in the mint, and a melt carried out after the
// inputs came back would pay with proofs the wallet thinks it holds. Well
// past the 90 s the mint client waits for an answer.
inline constexpr int64_t kUnansweredMeltGrace = 300;

struct PendingKey {
    std::string Mint;
    std::string Quote;
};
// A proof key is pending when "#pending:" occurs in it; the text before the
// first occurrence is the mint URL, the text after it the melt quote id.
std::optional<PendingKey> SplitPending(std::string_view key);
std::string MakePendingKey(std::string_view mint_url, std::string_view quote);

// A payment whose inputs wait under a pending key (Wallet::PendingPayments).
struct PendingPayment {
    std::string Mint;  // as the proofs are filed
    std::string MeltQuote;
    uint64_t Sats = 0;  // the inputs waiting
};

// "<mint URL without trailing slashes>|<quote id>"
std::string ClaimKey(std::string_view mint_url, std::string_view quote_id);

// The wallet file's name in the configuration directory (~/.config/larkpost).
std::string DefaultPath(const std::string& config_dir);

// The exact refusal of Open when there is no file.
inline constexpr std::string_view kNotSetUp =
    "wallet not set up (run wallet setup); it is optional \xE2\x80\x94 any Lightning wallet can pay larkpost invoices";

// A refused payment; as an error it has kind Refused and this payload.
struct LimitError {
    std::string Msg;
};
const LimitError* AsLimitError(const base::Error& err);

// The refusal of a payment that costs more than the principal's threshold
// (Limits::ConfirmAbove) and was not approved up to its cost. Nothing was
// sent to the mint but the quote; as an error it has kind Refused and this
// payload, which holds what the principal needs to decide.
struct ApprovalNeeded {
    uint64_t Amount = 0;      // the invoice's
    uint64_t FeeReserve = 0;  // the most the mint may take for routing
    uint64_t SwapFee = 0;     // the input fee of the swap that makes exact inputs
    uint64_t Cost = 0;        // Amount + FeeReserve + SwapFee, and any input fee
    uint64_t Threshold = 0;
    uint64_t PerPayment = 0;  // the per-payment limit
    uint64_t LeftToday = 0;   // what the daily limit leaves before this payment
    std::string Description;  // the invoice's, from its d field (may be empty)
    std::string Payee;        // the invoice's payee key, 66 hex
};
const ApprovalNeeded* AsApprovalNeeded(const base::Error& err);

// The approval the principal gives by paying himself: no threshold applies.
inline constexpr uint64_t kPrincipalPays = UINT64_MAX;

// The payment went out, or may have, but the file could not record it: the
// inputs stay pending in the file, and the next Settle books them from the
// mint's records. As an error it has kind Generic and this payload; whoever
// shows it must not suggest paying again.
struct UnrecordedPayment {
    std::string MeltQuote;
};
const UnrecordedPayment* AsUnrecordedPayment(const base::Error& err);

// Mint error codes the wallet acts on (NUT-00 error codes, NUT-20).
inline constexpr int64_t kOutputsAlreadySigned = 10002;
inline constexpr int64_t kQuoteAlreadyIssued = 20002;
inline constexpr int64_t kQuoteExpired = 20007;
inline constexpr int64_t kQuoteSignatureInvalid = 20008;

// ---- Results ----------------------------------------------------------------

struct PayResult {
    bool Paid = false;
    uint64_t Amount = 0;  // invoice amount when paid
    uint64_t Fee = 0;     // cost beyond the amount when paid
    std::string Preimage;
    uint64_t Balance = 0;
    std::string State;
    std::string MeltQuote;
    // This payment's inputs still pending: neither spendable nor known to be
    // spent until Settle learns the outcome.
    uint64_t PendingSats = 0;

    static constexpr auto Fields()
    {
        return std::make_tuple(json::F("paid", &PayResult::Paid), json::F("amount_sats", &PayResult::Amount),
                               json::F("fee_sats", &PayResult::Fee),
                               json::F("preimage", &PayResult::Preimage, json::OmitEmpty),
                               json::F("balance_sats", &PayResult::Balance), json::F("state", &PayResult::State),
                               json::F("melt_quote", &PayResult::MeltQuote),
                               json::F("pending_sats", &PayResult::PendingSats, json::OmitEmpty));
    }
};

// Paid quotes the listing put at a mint that is not the wallet's: never
// contacted, only reported (one entry per mint, in the order first listed).
struct ElsewhereQuotes {
    std::string Mint;  // without trailing slashes, as listed
    uint64_t Sats = 0;
    size_t Quotes = 0;
};

struct ClaimResult {
    uint64_t Sats = 0;               // minted
    int Quotes = 0;                  // quotes minted
    std::optional<base::Error> Err;  // the first failure; the totals still count
    std::vector<ElsewhereQuotes> Elsewhere;
};

// One claim, listing included, ends within this time:
// the wallet lock is held while the mint is asked, and a payment waiting for
// it must not wait for the 90 s of each of many mint requests.
inline constexpr std::chrono::milliseconds kClaimDeadline{30000};
// Claim marks kept at most; beyond it the oldest go. The listing holds at
// most 5,000 quotes, and a quote whose mark went is asked of the mint once
// more, which answers it issued (NUT-04) and the mark comes back.
inline constexpr size_t kMaxClaimMarks = 5000;

struct RestoreResult {
    uint64_t Sats = 0;  // unspent ecash found again
    size_t Proofs = 0;
    size_t Keysets = 0;  // keysets scanned
};

// One output waiting for its signature; lives in memory only.
struct PendingOutput {
    BlindedMessage Message;
    std::string Secret;  // 64 hex characters
    Scalar R;
};
std::vector<BlindedMessage> BlindedMessages(const std::vector<PendingOutput>& outs);
// Powers of two of the set bits, ascending: 13 -> 1, 4, 8.
std::vector<uint64_t> Split(uint64_t amount);
// Largest first; takes proofs until target is reached.
struct Selection {
    std::vector<Proof> Selected;
    std::vector<Proof> Rest;
    bool Enough = false;
};
Selection selectProofs(const std::vector<Proof>& proofs, uint64_t target);
// Consolidation: after a claim or a payment, a keyset of the wallet's own
// mint that holds more than kConsolidationBound proofs of one amount has its
// smallest proofs swapped into one proof per bit of their sum, when the
// input fee is at most 1 % of what is swapped and the limits allow it. A
// payment that swaps anyway takes them into its own swap when the wallet it
// leaves would be over the bound.
inline constexpr size_t kConsolidationBound = 4;
// Inputs of one consolidation swap at most: a wallet that got far past the
// bound comes back to it over several operations, each one swap long.
inline constexpr size_t kMaxConsolidationInputs = 64;
// The inputs of that swap: of the first keyset (by id) holding more than
// bound proofs of one amount, its proofs of that amount and all smaller
// ones, smallest first (file order among equals), at most max_inputs of
// them. Empty when no keyset is over the bound or bound is 0.
std::vector<Proof> ConsolidationInputs(const std::vector<Proof>& proofs, size_t bound, size_t max_inputs);
// Sums of sats saturate at UINT64_MAX instead of wrapping: a total that
// overflowed must never read as small (two proofs of 2^63 are not a balance
// of 0, two spends of 2^63 are not "nothing spent today"). Amounts are
// refused above kMaxSats where they enter, so only a damaged wallet reaches
// the cap, and a capped total refuses every payment.
uint64_t AddSats(uint64_t a, uint64_t b);
uint64_t Sum(const std::vector<Proof>& proofs);
// NUT-02: per-input fees summed in parts per thousand, rounded up once.
uint64_t InputFee(uint64_t ppk_sum);
// Whether cost fits a daily limit of per_day of which spent is used,
// written so that it cannot overflow.
bool FitsDay(uint64_t spent, uint64_t cost, uint64_t per_day);

// NUT-08 change checked against the blank outputs it answers: no more
// signatures than blanks, each passing UnblindOutputs' checks (the blanks'
// keyset, a power of two, NUT-12 when sent), and no more than cap sats in
// all (what the payment left over of its fee reserve).
[[nodiscard]] base::Result<std::vector<Proof>> CheckChange(const KeysetKeys& keyset,
                                                           const std::vector<PendingOutput>& blank,
                                                           const std::vector<BlindSignature>& change, uint64_t cap);
// Fails when the proofs add up to more than cap.
[[nodiscard]] base::Status ChangeWithin(const std::vector<Proof>& proofs, uint64_t cap);

// ---- The wallet ---------------------------------------------------------------

class Wallet {
public:
    // Opens an existing file: the not-set-up error when there is none,
    // "wallet file: ..." with the position of the damage in a damaged one,
    // and kind Io naming the path for a symbolic link to nothing.
    [[nodiscard]] static base::Result<std::unique_ptr<Wallet>> Open(const std::string& path,
                                                                    const nostr::SecretKey& key);
    // The totals of the file at path (HeadTotals) when they hold for it,
    // else the same figures by Open (Bytes then 0); Open's errors.
    [[nodiscard]] static base::Result<FileTotals> QuickTotals(const std::string& path, const nostr::SecretKey& key);
    // The wallet of the file at path, not read yet: S is empty until an
    // operation loads it under the lock, as every money operation does.
    static std::unique_ptr<Wallet> At(const std::string& path, const nostr::SecretKey& key);
    // Creates the file (directory 0700, file 0600) or opens the one there; an
    // existing file is never replaced, whatever it holds.
    [[nodiscard]] static base::Result<std::unique_ptr<Wallet>> Create(const base::Ctx& ctx, const std::string& path,
                                                                      const nostr::SecretKey& key,
                                                                      const std::string& mint_url);

    Wallet(const Wallet&) = delete;
    Wallet& operator=(const Wallet&) = delete;
    ~Wallet();

    const std::string& Path() const { return m_path; }

    // -- what the file holds, as last loaded or saved
    // The mint payments are made from, as the file names it.
    const std::string& MintURL() const { return m_state.Mint; }
    const wallet::Limits& Limits() const { return m_state.Limits; }
    // The payments booked for the daily limit, oldest first.
    std::vector<Spend> Spends() const;
    // One entry per pending key, in the file's order.
    std::vector<PendingPayment> PendingPayments() const;

    // Stored proofs (StoredProofs) count as the file lists them.
    uint64_t Balance() const;
    uint64_t BalanceAt(const std::string& key) const;
    // Sats under pending keys.
    uint64_t Pending() const;
    // Something for Settle: a pending key or a request in flight.
    bool Unsettled() const;
    // How many proofs are filed under key, stored ones included.
    size_t ProofsAt(const std::string& key) const;
    // Every proof, stored ones read from their files (checked as every
    // read is), by proof key. Errors as a stored file's read gives them.
    [[nodiscard]] base::Result<std::map<std::string, std::vector<Proof>>> AllProofs() const;

    // The owner's limit changes, under the lock on a fresh load: a payment
    // running meanwhile keeps its proofs and spends. A limit not given stays
    // as it is; the file is saved at the point "limits".
    // confirm_above: nullopt keeps the threshold, a value sets it, and a
    // value holding nullopt removes it.
    [[nodiscard]] base::Status SetLimits(const base::Ctx& ctx, std::optional<uint64_t> per_payment,
                                         std::optional<uint64_t> per_day,
                                         std::optional<std::optional<uint64_t>> confirm_above = std::nullopt);

    // Writes the state durably (fresh temporary file, fsync, rename, fsync
    // of the directory). Callers outside the money operations hold the lock.
    [[nodiscard]] base::Status Save(std::string_view point = "save");

    // -- test hooks
    // The clock, in Unix seconds; the wall clock unless a test sets one.
    void SetClockForTest(std::function<int64_t()> now) { m_now = std::move(now); }
    // Runs after each successful save with the name of the save point (crash
    // tests end the process there); nullptr removes it.
    void SetAfterSaveHookForTest(std::function<void(std::string_view point)> hook) { m_after_save = std::move(hook); }
    // Consolidation's bound instead of kConsolidationBound; 0 turns it off.
    void SetConsolidationForTest(size_t bound) { m_consolidate_bound = bound; }
    // kHotProofs instead, and files of half as many proofs (at least one).
    void SetHotProofsForTest(size_t n) { m_hot_limit = n; }
    // How long one Claim may take instead of kClaimDeadline.
    void SetClaimDeadlineForTest(std::chrono::milliseconds deadline) { m_claim_deadline = deadline; }
    // The file's content itself, for tests that set up or inspect what no
    // operation exposes. Changes reach the file with the next Save.
    State& StateForTest() { return m_state; }
    const State& StateForTest() const { return m_state; }

    // The mint client of url, made once per wallet.
    const Mint& MintClient(const std::string& url);

    // -- keysets, fees, outputs
    struct Active {
        KeysetKeys Keys;
        uint64_t FeePPK = 0;
        // Every listed keyset's input_fee_ppk, from the same listing: one
        // operation prices its inputs without asking the mint again.
        std::map<std::string, uint64_t> FeesPPK;
        // That listing, to Forget when the mint refuses what it led to.
        SharedListing Listing;
    };
    // The first active version-01 sat keyset of the mint's listing, kept
    // between operations (KeysetsOf); a kept listing that lacks the keyset
    // of any of held, the proofs about to be priced, is asked again first.
    // A listing that leads to an error is forgotten.
    [[nodiscard]] base::Result<Active> ActiveKeyset(const base::Ctx& ctx, const std::string& url,
                                                    std::span<const Proof> held = {});
    // The keys of a keyset, checked against its id (and the fee the id
    // commits to) on every call, fetched once per process (KeysetCache).
    [[nodiscard]] base::Result<KeysetKeys> VerifiedKeyset(const base::Ctx& ctx, const std::string& url,
                                                          const std::string& id, uint64_t fee_ppk);
    // NUT-02 input fee of proofs, from a listing's fees (Active::FeesPPK).
    static uint64_t FeeFor(const std::map<std::string, uint64_t>& fees_ppk, const std::vector<Proof>& proofs);
    // Builds outputs from the keyset's counter, advances the counter and
    // saves before returning, so no counter value is ever used twice. With a
    // record, the record (its keyset, counter and amounts filled in) is
    // added to InFlight in the same save.
    [[nodiscard]] base::Result<std::vector<PendingOutput>> Outputs(const KeysetKeys& keyset,
                                                                   const std::vector<uint64_t>& amounts,
                                                                   Inflight* record = nullptr,
                                                                   std::string_view point = "outputs");
    [[nodiscard]] static base::Result<std::vector<Proof>> UnblindOutputs(const KeysetKeys& keyset,
                                                                         const std::vector<PendingOutput>& outs,
                                                                         const std::vector<BlindSignature>& sigs);
    // UnblindOutputs, and when the answer fails its checks, the mint's
    // record of the record's outputs (NUT-09), checked alike and complete;
    // else the first failure, with the record left in flight.
    [[nodiscard]] base::Result<std::vector<Proof>> AcceptSigned(const base::Ctx& ctx, const KeysetKeys& keyset,
                                                                const std::vector<PendingOutput>& outs,
                                                                const std::vector<BlindSignature>& sigs,
                                                                const Inflight& record);
    // The change of a paid melt for its blank outputs (CheckChange), or
    // else the blanks' signatures on record at the mint (NUT-09) within cap.
    [[nodiscard]] base::Result<std::vector<Proof>> AcceptChange(const base::Ctx& ctx, const KeysetKeys& keyset,
                                                                const std::vector<PendingOutput>& blank,
                                                                const std::vector<BlindSignature>& change,
                                                                uint64_t cap, const Inflight& record);

    // -- limits
    [[nodiscard]] base::Status CheckLimits(uint64_t cost);
    // Refuses with ApprovalNeeded a cost above the threshold that was not
    // approved (approved < cost).
    [[nodiscard]] base::Status CheckApproval(const ApprovalNeeded& terms, uint64_t approved);
    // What the payments of the last 24 hours cost; drops the older spends
    // from memory (the file keeps them until the next save).
    uint64_t SpentToday();

    // -- paying
    // Pays invoice (of exactly `expected` sats unless that is 0, and of the
    // amount the invoice names in any case). Paid, or not paid with the
    // quote's state: "UNPAID" gave back the inputs NUT-07 shows unspent;
    // "PENDING" (also when the melt got no answer, or one that proves
    // nothing) and any word the wallet does not know (shown as the mint
    // sent it) leave them pending until Settle learns the outcome;
    // PendingSats tells how much waits. An error means nothing was paid,
    // except "payment made, change lost: ..." and an UnrecordedPayment,
    // which say so. A cost above the principal's threshold is paid only when
    // approved reaches it (kPrincipalPays when the principal pays); else the
    // ApprovalNeeded refusal comes before anything is swapped or melted.
    [[nodiscard]] base::Result<PayResult> PayExact(const base::Ctx& ctx, const std::string& invoice,
                                                   uint64_t expected, uint64_t approved = 0);
    [[nodiscard]] base::Result<PayResult> Pay(const base::Ctx& ctx, const std::string& invoice)
    {
        return PayExact(ctx, invoice, 0);
    }
    // PayExact on a wallet not loaded yet (At), when it holds at least need
    // sats: the file is read once, under the lock the payment holds. When it
    // holds less, nothing is asked of the mint and the answer is nullopt.
    // Without a file, Open's errors, before any lock is taken.
    [[nodiscard]] base::Result<std::optional<PayResult>> PayExactIfHolds(const base::Ctx& ctx,
                                                                         const std::string& invoice,
                                                                         uint64_t expected, uint64_t need,
                                                                         uint64_t approved = 0);

    // -- receiving and settling
    // Mints the paid quotes the service lists at the wallet's own mints: the
    // file's mint and those given (trailing slashes ignored). Quotes at any
    // other mint are reported in Elsewhere and never contacted. Holds the
    // lock for the minting, all of it within kClaimDeadline; a listing whose
    // paid quotes the state already loaded (Open) marks all is answered from
    // that state, without the lock.
    ClaimResult Claim(const base::Ctx& ctx, const Zapdock& zapdock, const std::vector<std::string>& own_mints = {});
    [[nodiscard]] base::Result<uint64_t> MintPaidQuote(const base::Ctx& ctx, const std::string& mint_url,
                                                       const std::string& quote_id, uint64_t amount, bool locked);
    [[nodiscard]] base::Status Settle(const base::Ctx& ctx);
    // Rebuilds the proofs of the wallet's mint from the key alone: scans
    // each version-01 keyset's counters with NUT-09, keeps what NUT-07 says
    // is unspent, and sets the counters past the last one used.
    [[nodiscard]] base::Result<RestoreResult> Restore(const base::Ctx& ctx);

    // Runs fn under the wallet lock on freshly loaded state; fn saves what
    // it changes.
    [[nodiscard]] base::Status Update(const base::Ctx& ctx, const std::function<base::Status(Wallet&)>& fn);

private:
    Wallet(std::string path, const nostr::SecretKey& key);
    // The path's process-wide mutex, then its lock file.
    class Lock {
    public:
        Lock(std::shared_ptr<base::CancellableMutex> mu, base::CancellableMutex::Guard guard, fs::FileLock file)
            : m_mu{std::move(mu)}, m_guard{std::move(guard)}, m_file{std::move(file)}
        {
        }

    private:
        std::shared_ptr<base::CancellableMutex> m_mu;  // outlives the guard
        base::CancellableMutex::Guard m_guard;
        fs::FileLock m_file;
    };
    [[nodiscard]] base::Result<std::unique_ptr<Lock>> lock(const base::Ctx& ctx);
    [[nodiscard]] base::Status reload();
    // PayExact's work once the lock is held and the file loaded.
    // retried: this is the one more try after the mint refused the first
    // for a stale keyset listing, with nothing spent.
    [[nodiscard]] base::Result<PayResult> payLocked(const base::Ctx& ctx, const std::string& invoice,
                                                    uint64_t expected, uint64_t approved, bool retried = false);
    // What the payments of the last 24 hours cost, with the inputs of those
    // still pending counted as spent.
    uint64_t usedToday();
    void fill();
    int64_t now() const { return m_now(); }
    // Records a completed payment (or fee) for the daily limit.
    void bookSpend(uint64_t sats);

    // Rebuilds a record's outputs from the seed.
    [[nodiscard]] base::Result<std::vector<PendingOutput>> rebuild(const KeysetKeys& keyset, uint64_t counter,
                                                                   const std::vector<uint64_t>& amounts) const;
    // The verified keys of a keyset the wallet used (a record's), priced by
    // a listing that names it: the kept one, or a fresh one when it lacks
    // the id; NotFound when the mint no longer lists it.
    [[nodiscard]] base::Result<KeysetKeys> keysetByID(const base::Ctx& ctx, const std::string& url,
                                                      const std::string& id);
    // Asks the mint for the signatures of a record's outputs (NUT-09) and
    // turns those it has into proofs.
    [[nodiscard]] base::Result<std::vector<Proof>> recoverOutputs(const base::Ctx& ctx, const Inflight& record);
    // Resolves one "mint" or "swap" record; false when the mint could not
    // tell (the record stays for a later Settle).
    bool resolveInflight(const base::Ctx& ctx, const Inflight& record);
    // What became of a pending melt's inputs.
    enum class Settled { Kept,
                         Paid,
                         Restored };
    // Resolves one pending melt from the quote's state as the mint reports
    // it now; Kept when it stays pending.
    Settled settleOne(const base::Ctx& ctx, const std::string& key, bool answered = false);
    // The same from a state already in hand.
    Settled settleWith(const base::Ctx& ctx, const std::string& key, const MeltQuote& mq, bool answered = false);
    Inflight* findMeltRecord(const std::string& url, const std::string& quote);
    // Of these proofs, those the mint does not report spent (NUT-07); an
    // error when the check fails or when a proof is still pending, so that
    // nothing is put back unchecked.
    [[nodiscard]] base::Result<std::vector<Proof>> restoreUnspent(const base::Ctx& ctx, const std::string& url,
                                                                  const std::vector<Proof>& proofs);
    // The proofs sorted by their NUT-07 state. Proofs whose Y cannot be
    // computed are in neither list; pending is set when any is PENDING or
    // in a state the wallet does not know (states.h). A proof the answer
    // leaves out counts as unspent.
    struct InputStates {
        std::vector<Proof> spent;
        std::vector<Proof> unspent;
        bool pending = false;
    };
    [[nodiscard]] base::Result<InputStates> inputStates(const base::Ctx& ctx, const std::string& url,
                                                        const std::vector<Proof>& proofs);
    // After the mint refused outputs as already signed (a wallet rebuilt
    // without its file, say): move the keyset's counter past every output
    // the mint has signed, keeping the unspent proofs found on the way.
    void repairCounters(const base::Ctx& ctx, const std::string& url, const KeysetKeys& keyset);
    // Adds proofs under key, leaving out any whose secret the wallet already
    // holds (recovery may find proofs the file still has).
    void addProofs(const std::string& key, const std::vector<Proof>& proofs);
    void dropInflight(const Inflight& record);

    // -- stored proofs (stored.cpp), under the lock on loaded state
    // Reads the proofs of m_state.Stored[index] into m_state.Proofs and drops
    // the entry; its file goes once a save no longer names it.
    [[nodiscard]] base::Status thaw(size_t index);
    // Thaws the entry of key holding the largest amount; false when key
    // has none.
    [[nodiscard]] base::Result<bool> thawLargest(const std::string& key);
    // Thaws the entry of key holding the smallest proof of keyset of at
    // most max_amount sats; false when there is none.
    [[nodiscard]] base::Result<bool> thawSmallest(const std::string& key, const std::string& keyset,
                                                  uint64_t max_amount);
    // Restore's: every entry of key; one whose file cannot be read leaves
    // the list (its file stays), for the restore to find its proofs again.
    void thawAll(const std::string& key);
    // Save's first step: the smallest proofs of a key holding more than
    // m_hot_limit go to files of their own, written durably before the
    // wallet file names them. m_state changes only when all were written.
    [[nodiscard]] base::Status storeOverflow();
    // Save's last step: the files of thawed entries that the file just
    // written no longer names are removed.
    void removeReleased();
    // Scans a keyset's counters from `from` in NUT-09 batches, adds the
    // unspent proofs found and moves the counter past the last used.
    [[nodiscard]] base::Result<RestoreResult> restoreKeyset(const base::Ctx& ctx, const std::string& url,
                                                            const KeysetKeys& keyset, uint64_t from);
    // One consolidation swap at url when it is the wallet's own mint and a
    // keyset there is over the bound; never fails what it follows.
    void consolidate(const base::Ctx& ctx, const std::string& url);
    // What a payment's swap at url takes in besides its own inputs
    // (sel.Selected, priced by active) to leave the wallet within the bound:
    // the change is what the swap gives back without them, reserve the melt
    // quote's fee reserve, cost what the payment costs with its own input
    // fee. Fee: the input fee they add.
    struct Rider {
        std::vector<Proof> Inputs;
        uint64_t Fee = 0;
    };
    Rider riderFor(const std::string& url, const Active& active, const Selection& sel, uint64_t change,
                   uint64_t reserve, uint64_t cost);
    [[nodiscard]] base::Result<uint64_t> mintPaidQuoteLocked(const base::Ctx& ctx, const std::string& mint_url,
                                                             const std::string& quote_id, uint64_t amount,
                                                             bool locked, bool retried);

    std::string m_path;
    // The file's content as last loaded or saved; each money operation loads
    // it afresh under the lock.
    State m_state;
    std::function<int64_t()> m_now;
    std::function<void(std::string_view point)> m_after_save;
    std::chrono::milliseconds m_claim_deadline = kClaimDeadline;
    size_t m_consolidate_bound = kConsolidationBound;
    size_t m_hot_limit = kHotProofs;
    // Stored files thawed since the last load: the file on disk may still
    // name them, so they go only after a save that does not.
    std::vector<std::string> m_released;
    nostr::SecretKey m_sk;
    Seed m_seed;
    std::map<std::string, Mint> m_mints;
    // Set while Claim holds the lock: a quote found finished is marked in
    // memory, and Claim saves the marks once at its end.
    bool m_claiming = false;
    // m_state came from the file (Open or a reload), not from nothing (At).
    bool m_loaded = false;
    bool m_marks_unsaved = false;
};

}  // namespace larkpost::cashu::wallet
