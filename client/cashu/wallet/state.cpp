// The wallet file, the wallet lock, balances and the mint client cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "client/cashu/wallet/proofs_text.h"
#include "client/cashu/wallet/wallet.h"
#include "internal/fs/fs.h"
#include "internal/http/escape.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

// ---- The file -----------------------------------------------------------------

namespace {

// ---- The proofs' fast path ------------------------------------------------------
//
// A wallet paid in many small payments holds tens of thousands of proofs, and
// every load and save goes through all of them: through the generic JSON
// layer that is a tree of a dozen allocations per proof, most of the time of
// each operation. The proofs member is therefore read and written here
// directly, in the one shape the file has when this program wrote it (hex
// strings, plain whole amounts), and the rest of the file by the generic
// layer. Anything else (escapes, other members, other spellings, large
// amounts, damage) takes the generic path for the whole file, so the result,
// the text written and every error stay exactly those of the generic path;
// the state tests compare both paths.

// Characters written as they are inside a JSON string by our encoder and read
// as themselves by the parser: printable ASCII except the quote, the
// backslash and what json::Escape rewrites.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

bool plainChar(char c) { return kPlain[static_cast<unsigned char>(c)]; }

bool plainText(std::string_view t) { return std::all_of(t.begin(), t.end(), plainChar); }

// The proofs member as json::Indented(..., 1) writes it at the top level of
// the file, or nullopt when a string is not plain.
std::optional<std::string> proofsText(const std::map<std::string, std::vector<Proof>>& proofs)
{
    size_t size = 8;
    for (const auto& [key, list] : proofs) {
        if (!plainText(key)) return std::nullopt;
        size += key.size() + 16;
        for (const auto& p : list) {
            if (!plainText(p.ID) || !plainText(p.Secret) || !plainText(p.C)) return std::nullopt;
            size += p.ID.size() + p.Secret.size() + p.C.size() + 96;
        }
    }
    std::string out;
    out.reserve(size);
    out += '{';
    bool first_key = true;
    for (const auto& [key, list] : proofs) {
        out += first_key ? "\n  \"" : ",\n  \"";
        first_key = false;
        out += key;
        out += "\": ";
        if (list.empty()) {
            out += "[]";
            continue;
        }
        out += '[';
        bool first = true;
        for (const auto& p : list) {
            out += first ? "\n   {\n    \"amount\": " : ",\n   {\n    \"amount\": ";
            first = false;
            out += std::to_string(p.Amount);
            out += ",\n    \"id\": \"";
            out += p.ID;
            out += "\",\n    \"secret\": \"";
            out += p.Secret;
            out += "\",\n    \"C\": \"";
            out += p.C;
            out += "\"\n   }";
        }
        out += "\n  ]";
    }
    out += "\n }";
    return out;
}

// A strict reader of the proofs member in the shape proofsText writes, any
// whitespace allowed. Each method returns false at anything else.
class ProofsReader {
public:
    // Reads from position i of t; Pos() is then where the value ended.
    ProofsReader(std::string_view t, size_t i) : m_t{t}, m_i{i} {}

    bool Read(std::map<std::string, std::vector<Proof>>& out)
    {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view key;
            if (!str(key) || !take(':')) return false;
            std::vector<Proof> list;
            if (!proofs(list)) return false;
            if (!out.emplace(std::string{key}, std::move(list)).second) return false;  // duplicate
        } while (take(','));
        return take('}');
    }
    size_t Pos() const { return m_i; }
    // Nothing but whitespace is left.
    bool AtEnd()
    {
        ws();
        return m_i == m_t.size();
    }

    // The "stored" member's list in the shape the generic layer writes it:
    // members in any order, each once, plain strings and whole amounts.
    bool Read(std::vector<StoredProofs>& out)
    {
        return list(out, [&](StoredProofs& e) {
            return object(31, [&](std::string_view key) -> unsigned {
                if (key == "key") return text(e.Key) ? 1 : 0;
                if (key == "sha256") return text(e.SHA256) ? 2 : 0;
                if (key == "proofs") return amount(e.Count) ? 4 : 0;
                if (key == "sats") return amount(e.Sats) ? 8 : 0;
                if (key == "amounts") return list(e.Amounts, [&](StoredAmount& a) { return storedAmount(a); }) ? 16 : 0;
                return 0;
            });
        });
    }

    // The "claimed" member: claim key -> Unix seconds, a whole number of
    // at most 2^53 (anything else is the generic layer's).
    bool Read(std::map<std::string, int64_t>& out)
    {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view key;
            uint64_t at = 0;
            if (!str(key) || !take(':') || !amount(at)) return false;
            // In ascending order, as they are written: each goes at the
            // end. Anything else (a key twice, say) is the generic layer's.
            if (!out.empty() && !(std::prev(out.end())->first < key)) return false;
            out.emplace_hint(out.end(), key, static_cast<int64_t>(at));
        } while (take(','));
        return take('}');
    }

private:
    bool storedAmount(StoredAmount& a)
    {
        return object(7, [&](std::string_view key) -> unsigned {
            if (key == "keyset") return text(a.Keyset) ? 1 : 0;
            if (key == "amount") return amount(a.Amount) ? 2 : 0;
            if (key == "proofs") return amount(a.Count) ? 4 : 0;
            return 0;
        });
    }
    // An object whose members one(key) reads, answering the member's bit,
    // or 0 for a member it does not take or cannot read: true when each bit
    // of all was seen exactly once.
    template <class F>
    bool object(unsigned all, F&& one)
    {
        if (!take('{')) return false;
        unsigned seen = 0;
        do {
            std::string_view key;
            if (!str(key) || !take(':')) return false;
            const unsigned bit = one(key);
            if (bit == 0 || (seen & bit)) return false;
            seen |= bit;
        } while (take(','));
        return seen == all && take('}');
    }
    // An array whose elements item reads.
    template <class T, class F>
    bool list(std::vector<T>& out, F&& item)
    {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            T v{};
            if (!item(v)) return false;
            out.push_back(std::move(v));
        } while (take(','));
        return take(']');
    }
    bool text(std::string& out)
    {
        std::string_view v;
        if (!str(v)) return false;
        out.assign(v);
        return true;
    }
    void ws()
    {
        while (m_i < m_t.size() && (m_t[m_i] == ' ' || m_t[m_i] == '\n' || m_t[m_i] == '\t' || m_t[m_i] == '\r')) {
            ++m_i;
        }
    }
    bool take(char c)
    {
        ws();
        if (m_i < m_t.size() && m_t[m_i] == c) {
            ++m_i;
            return true;
        }
        return false;
    }
    bool str(std::string_view& out)
    {
        if (!take('"')) return false;
        const size_t start = m_i;
        while (m_i < m_t.size() && plainChar(m_t[m_i])) ++m_i;
        if (m_i >= m_t.size() || m_t[m_i] != '"') return false;
        out = m_t.substr(start, m_i - start);
        ++m_i;
        return true;
    }
    // A whole number of at most kMaxSats without a leading zero: larger
    // ones, signs, fractions and exponents are the generic path's to refuse.
    bool amount(uint64_t& out)
    {
        ws();
        const size_t start = m_i;
        uint64_t v = 0;
        while (m_i < m_t.size() && m_t[m_i] >= '0' && m_t[m_i] <= '9') {
            if (m_i - start >= 16) return false;
            v = v * 10 + static_cast<uint64_t>(m_t[m_i] - '0');
            ++m_i;
        }
        const size_t n = m_i - start;
        if (n == 0 || (n > 1 && m_t[start] == '0') || v > kMaxSats) return false;
        if (m_i < m_t.size() && (m_t[m_i] == '.' || m_t[m_i] == 'e' || m_t[m_i] == 'E')) return false;
        out = v;
        return true;
    }
    bool proof(Proof& p)
    {
        return object(15, [&](std::string_view key) -> unsigned {
            if (key == "amount") return amount(p.Amount) ? 1 : 0;
            if (key == "id") return text(p.ID) ? 2 : 0;
            if (key == "secret") return text(p.Secret) ? 4 : 0;
            if (key == "C") return text(p.C) ? 8 : 0;
            return 0;
        });
    }
    bool proofs(std::vector<Proof>& out)
    {
        return list(out, [&](Proof& p) { return proof(p); });
    }

    std::string_view m_t;
    size_t m_i;
};

// Skips one JSON value from i (whitespace before it included); false at
// anything that does not look like one. Only finds where a value ends: the
// parser judges the text that stays.
bool skipValue(std::string_view t, size_t& i)
{
    int depth = 0;
    do {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r' || t[i] == ',' ||
                                t[i] == ':')) {
            ++i;
        }
        if (i >= t.size()) return false;
        const char c = t[i];
        if (c == '{' || c == '[') {
            ++depth;
            ++i;
        } else if (c == '}' || c == ']') {
            if (--depth < 0) return false;
            ++i;
        } else if (c == '"') {
            for (++i; i < t.size() && t[i] != '"'; ++i) {
                if (t[i] == '\\') ++i;
            }
            if (i >= t.size()) return false;
            ++i;
        } else {
            while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' &&
                   t[i] != '\t' && t[i] != '\r') {
                ++i;
            }
        }
    } while (depth > 0);
    return true;
}

// The top-level members that grow with the wallet ("proofs", "stored" and
// "claimed") read by ProofsReader, and where their values are in the text
// ([begin, end)), when each is the only member by its name in any spelling,
// its key has no escapes and the reader takes its value. The generic layer
// then reads the rest, a few members, with these cut out.
struct FastProofs {
    std::map<std::string, std::vector<Proof>> Proofs;
    std::vector<StoredProofs> Stored;
    std::map<std::string, int64_t> Claimed;
    // Each value taken, and the empty value that stands in for it.
    std::vector<std::tuple<size_t, size_t, std::string_view>> Cuts;
};

std::optional<FastProofs> readProofs(std::string_view t)
{
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    ++i;
    FastProofs found;
    unsigned seen = 0;
    // Reads the value of the member named `name` at i, once.
    const auto take = [&](std::string_view key, std::string_view name, unsigned bit, std::string_view empty,
                          auto& into) {
        if ((seen & bit) || key != name) return false;
        seen |= bit;
        const size_t begin = i;
        ProofsReader reader{t, i};
        if (!reader.Read(into)) return false;
        i = reader.Pos();
        found.Cuts.emplace_back(begin, i, empty);
        return true;
    };
    for (;;) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r' || t[i] == ',')) ++i;
        if (i >= t.size()) return std::nullopt;
        if (t[i] == '}') {
            if (found.Cuts.empty()) return std::nullopt;
            return found;
        }
        if (t[i] != '"') return std::nullopt;
        const size_t k = ++i;
        while (i < t.size() && t[i] != '"' && t[i] != '\\') ++i;
        if (i >= t.size() || t[i] != '"') return std::nullopt;
        const std::string_view key = t.substr(k, i - k);
        ++i;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        ++i;
        bool ok = true;
        if (json::SameMemberName(key, "proofs")) {
            ok = take(key, "proofs", 1, " {}", found.Proofs);
        } else if (json::SameMemberName(key, "stored")) {
            ok = take(key, "stored", 2, " []", found.Stored);
        } else if (json::SameMemberName(key, "claimed")) {
            ok = take(key, "claimed", 4, " {}", found.Claimed);
        } else {
            ok = skipValue(t, i);
        }
        if (!ok) return std::nullopt;
    }
}

}  // namespace

namespace detail {

std::optional<std::string> ProofsText(const std::map<std::string, std::vector<Proof>>& proofs)
{
    return proofsText(proofs);
}

bool ReadProofsText(std::string_view text, std::map<std::string, std::vector<Proof>>& out)
{
    ProofsReader reader{text, 0};
    return reader.Read(out) && reader.AtEnd();
}

}  // namespace detail

uint64_t SpendableSats(const State& s)
{
    uint64_t total = 0;
    for (const auto& [key, proofs] : s.Proofs) {
        if (!SplitPending(key)) total = AddSats(total, Sum(proofs));
    }
    for (const auto& stored : s.Stored) {
        if (!SplitPending(stored.Key)) total = AddSats(total, stored.Sats);
    }
    return total;
}

uint64_t PendingSats(const State& s)
{
    uint64_t total = 0;
    for (const auto& [key, proofs] : s.Proofs) {
        if (SplitPending(key)) total = AddSats(total, Sum(proofs));
    }
    for (const auto& record : s.InFlight) total = AddSats(total, Sum(record.Inputs));
    return total;
}

std::string EncodeState(const State& s)
{
    const std::optional<std::string> proofs = s.Proofs.empty() ? std::nullopt : proofsText(s.Proofs);
    // Everything but the proofs' text through the generic layer; the
    // proofs' place is then taken by that text: at indent 1 a top-level
    // member starts a line with one space, which no other line does, and
    // "proofs" and "totals" are members of the top level alone.
    json::Value shell = json::Value::object();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& m = s.*(f.member);
                    if ((f.flags & json::OmitEmpty) && json::detail::IsEmpty(m)) return;
                    if (f.key == "proofs" && proofs) {
                        shell[std::string(f.key)] = json::Value::object();
                    } else {
                        shell[std::string(f.key)] = json::ToValue(m);
                    }
                    if (f.key == "mint") {
                        shell[std::string{kTotalsMember}] = json::ToValue(
                            FileTotals{.Bytes = 0,
                                       .Balance = SpendableSats(s),
                                       .Pending = PendingSats(s),
                                       .ConfirmAbove = s.Limits.ConfirmAbove});
                    }
                }(),
                ...);
        },
        State::Fields());
    std::string text = json::Indented(shell, 1);
    if (proofs) {
        constexpr std::string_view kMember = "\n \"proofs\": {}";
        const size_t at = text.find(kMember);
        if (at != std::string::npos) text.replace(at + kMember.size() - 2, 2, *proofs);
    }
    // The file's length, which counts its own digits: the smallest n with
    // n == length without them + digits(n).
    constexpr std::string_view kBytes = "\n \"totals\": {\n  \"bytes\": 0";
    const size_t at = text.find(kBytes);
    if (at != std::string::npos) {
        const size_t rest = text.size() - 1;
        size_t n = rest + 1;
        while (rest + std::to_string(n).size() != n) n = rest + std::to_string(n).size();
        text.replace(at + kBytes.size() - 1, 1, std::to_string(n));
    }
    return text;
}

std::optional<FileTotals> HeadTotals(std::string_view head, uint64_t file_size)
{
    size_t i = 0;
    const auto space = [&] {
        while (i < head.size() && (head[i] == ' ' || head[i] == '\n' || head[i] == '\t' || head[i] == '\r')) ++i;
    };
    space();
    if (i >= head.size() || head[i] != '{') return std::nullopt;
    ++i;
    for (;;) {
        space();
        if (i < head.size() && head[i] == ',') ++i;
        space();
        if (i >= head.size() || head[i] != '"') return std::nullopt;
        const size_t k = ++i;
        while (i < head.size() && head[i] != '"' && head[i] != '\\') ++i;
        if (i >= head.size() || head[i] != '"') return std::nullopt;
        const std::string_view key = head.substr(k, i - k);
        ++i;
        space();
        if (i >= head.size() || head[i] != ':') return std::nullopt;
        ++i;
        const size_t begin = i;
        // Whatever follows the head is cut off: a value that runs past it
        // is not found, and the caller reads the whole file.
        if (!skipValue(head, i)) return std::nullopt;
        // Only the members written before it may stand before it.
        if (key == kTotalsMember) {
            auto v = json::Parse(head.substr(begin, i - begin));
            if (!v) return std::nullopt;
            FileTotals t;
            if (!v->is_object() || !json::FromValue(*v, t) || t.Bytes != file_size) return std::nullopt;
            return t;
        }
        if (key != "version" && key != "mint") return std::nullopt;
    }
}

namespace {

// Errors about the wallet file say where, never what: the file holds proof
// secrets and C values, and these messages reach tool results and the
// owner's terminal. So no decoder text is passed on (a JSON syntax error
// quotes the token it stopped in, a type error the map keys on its path).
Error fileError(std::string what) { return Error{ErrorKind::Decode, std::move(what)}; }

// Finds where a text that failed to parse goes wrong: a SAX reader that
// builds nothing and keeps the byte offset of the first error.
struct SyntaxFinder {
    size_t byte = 0;
    bool failed = false;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::Value::number_integer_t) { return true; }
    bool number_unsigned(json::Value::number_unsigned_t) { return true; }
    bool number_float(json::Value::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::Value::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&)
    {
        byte = position;
        failed = true;
        return false;
    }
};

Error syntaxError(std::string_view text, const Error& parse_error)
{
    const std::optional<std::string> repaired = json::RepairText(text);
    const std::string_view t = repaired ? std::string_view{*repaired} : text;
    SyntaxFinder finder;
    try {
        (void)json::Value::sax_parse(t.begin(), t.end(), &finder);
    } catch (...) {  // the finder never throws; the parser's own errors come to parse_error
    }
    // Valid JSON that Parse still refused is nested too deep; its message
    // quotes nothing.
    if (!finder.failed) return fileError(parse_error.message());
    const size_t at = std::min(finder.byte, t.size());
    // The offset counts from 1 and points at the last byte read.
    const size_t upto = at == 0 ? 0 : at - 1;
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < upto; ++i) {
        if (t[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fileError("not valid JSON at line " + std::to_string(line) + ", column " +
                     std::to_string(upto - line_start + 1) + " (byte " + std::to_string(upto) + ")");
}

template <class T>
struct Elements {
    static constexpr bool kList = false;
};
template <class T>
struct Elements<std::vector<T>> {
    static constexpr bool kList = true;
    using type = T;
};
template <class T>
struct Elements<std::optional<std::vector<T>>> : Elements<std::vector<T>> {};
template <class T>
struct Elements<std::map<std::string, T>> {
    static constexpr bool kList = true;
    using type = T;
};

// The member, and for a map or list the entry (counted from 1 in file
// order), whose value did not decode.
template <class M>
std::string typeErrorAt(std::string_view key, const json::Value& v)
{
    std::string where = "member \"" + std::string{key} + "\"";
    if constexpr (Elements<M>::kList) {
        if (v.is_object() || v.is_array()) {
            size_t n = 0;
            for (const auto& item : v) {
                ++n;
                typename Elements<M>::type scratch{};
                if (!json::FromValue(item, scratch)) {
                    where += (v.is_object() ? ", entry " : ", element ") + std::to_string(n);
                    break;
                }
            }
        }
    }
    return where + ": wrong type or value out of range";
}

// The position of the first amount above kMaxSats: no real proof or payment
// is that large, and sums of such amounts would wrap.
std::optional<std::string> bigAmount(const json::Value& root)
{
    const auto too_big = [](const json::Value* v) {
        return v != nullptr && v->is_number_unsigned() && v->get<uint64_t>() > kMaxSats;
    };
    // Index of the first proof in list whose amount is too big, from 1.
    const auto in_proofs = [&](const json::Value* list) -> size_t {
        if (list == nullptr || !list->is_array()) return 0;
        for (size_t j = 0; j < list->size(); ++j) {
            if ((*list)[j].is_object() && too_big(json::FindMember((*list)[j], "amount"))) return j + 1;
        }
        return 0;
    };
    const std::string above = ": amount above 2^53 sats";
    if (const json::Value* proofs = json::FindMember(root, "proofs"); proofs != nullptr && proofs->is_object()) {
        size_t n = 0;
        for (const auto& list : *proofs) {
            ++n;
            if (size_t j = in_proofs(&list)) {
                return "member \"proofs\", entry " + std::to_string(n) + ", proof " + std::to_string(j) + above;
            }
        }
    }
    if (const json::Value* spends = json::FindMember(root, "spends"); spends != nullptr && spends->is_array()) {
        for (size_t i = 0; i < spends->size(); ++i) {
            if ((*spends)[i].is_object() && too_big(json::FindMember((*spends)[i], "sats"))) {
                return "member \"spends\", element " + std::to_string(i + 1) + above;
            }
        }
    }
    if (const json::Value* inflight = json::FindMember(root, "inflight"); inflight != nullptr && inflight->is_array()) {
        for (size_t i = 0; i < inflight->size(); ++i) {
            const json::Value& r = (*inflight)[i];
            if (!r.is_object()) continue;
            const std::string at = "member \"inflight\", element " + std::to_string(i + 1);
            if (const json::Value* amounts = json::FindMember(r, "amounts"); amounts != nullptr && amounts->is_array()) {
                for (size_t j = 0; j < amounts->size(); ++j) {
                    if (too_big(&(*amounts)[j])) return at + ", output " + std::to_string(j + 1) + above;
                }
            }
            if (size_t j = in_proofs(json::FindMember(r, "inputs"))) return at + ", input " + std::to_string(j) + above;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

Result<State> decodeGeneric(std::string_view text);

bool digestHex(std::string_view s)
{
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What is wrong with the list of stored files, by entry: a name that is not
// a digest (nothing but a digest may name a path to read), a key they may
// not be filed under, or figures that do not add up.
std::optional<std::string> badStored(const std::vector<StoredProofs>& stored)
{
    std::set<std::string_view> names;
    for (size_t i = 0; i < stored.size(); ++i) {
        const StoredProofs& e = stored[i];
        const std::string at = "stored, entry " + std::to_string(i + 1) + ": ";
        if (!digestHex(e.SHA256)) return at + "sha256 is not 64 lower-case hex digits";
        if (!names.insert(e.SHA256).second) return at + "names the file of an earlier entry";
        if (e.Key.empty() || SplitPending(e.Key)) return at + "stored proofs go under a mint URL";
        uint64_t count = 0;
        uint64_t sats = 0;
        for (size_t j = 0; j < e.Amounts.size(); ++j) {
            const StoredAmount& a = e.Amounts[j];
            if (a.Count == 0 || a.Amount == 0 || a.Amount > kMaxSats) {
                return at + "amounts, entry " + std::to_string(j + 1) + " is out of range";
            }
            if (j > 0 && !(std::tie(e.Amounts[j - 1].Keyset, e.Amounts[j - 1].Amount) < std::tie(a.Keyset, a.Amount))) {
                return at + "amounts are not in ascending order";
            }
            uint64_t worth = 0;
            if (__builtin_add_overflow(count, a.Count, &count) || __builtin_mul_overflow(a.Amount, a.Count, &worth) ||
                __builtin_add_overflow(sats, worth, &sats)) {
                return at + "amounts out of range";
            }
        }
        if (count == 0 || count != e.Count || sats != e.Sats) return at + "proofs and sats do not match its amounts";
    }
    return std::nullopt;
}

}  // namespace

Result<State> DecodeState(std::string_view text)
{
    // The large members by the fast path, the rest by the generic one; on anything
    // the fast path does not take, or any error, the whole text by the
    // generic path, so that errors name their place in the text as it is.
    if (auto fast = readProofs(text); fast && !badStored(fast->Stored)) {
        std::sort(fast->Cuts.begin(), fast->Cuts.end());
        std::string shell;
        shell.reserve(text.size() + 3 * fast->Cuts.size());
        size_t from = 0;
        for (const auto& [begin, end, empty] : fast->Cuts) {
            shell.append(text.substr(from, begin - from));
            shell.append(empty);
            from = end;
        }
        shell.append(text.substr(from));
        if (auto s = decodeGeneric(shell)) {
            s->Proofs = std::move(fast->Proofs);
            s->Stored = std::move(fast->Stored);
            s->Claimed = std::move(fast->Claimed);
            return s;
        }
    }
    return decodeGeneric(text);
}

namespace {

Result<State> decodeGeneric(std::string_view text)
{
    auto root = json::Parse(text);
    if (!root) return tl::unexpected(syntaxError(text, root.error()));
    if (!root->is_object()) return tl::unexpected(fileError("not a JSON object"));
    State s;
    std::optional<Error> failed;
    std::apply(
        [&](const auto&... field) {
            const auto one = [&](const auto& f) {
                if (failed) return;
                const json::Value* v = json::FindMember(*root, f.key);
                if (v == nullptr) return;
                auto& member = s.*(f.member);
                if (!json::FromValue(*v, member)) {
                    failed = fileError(typeErrorAt<std::remove_reference_t<decltype(member)>>(f.key, *v));
                }
            };
            (one(field), ...);
        },
        State::Fields());
    if (failed) return tl::unexpected(std::move(*failed));
    if (auto at = bigAmount(*root)) return tl::unexpected(fileError(*at));
    if (auto at = badStored(s.Stored)) return tl::unexpected(fileError(*at));
    return s;
}

}  // namespace

std::optional<PendingKey> SplitPending(std::string_view key)
{
    const size_t i = key.find(kPendingMark);
    if (i == std::string_view::npos) return std::nullopt;
    return PendingKey{std::string{key.substr(0, i)}, std::string{key.substr(i + kPendingMark.size())}};
}

std::string MakePendingKey(std::string_view mint_url, std::string_view quote)
{
    return std::string{mint_url} + std::string{kPendingMark} + std::string{quote};
}

std::string ClaimKey(std::string_view mint_url, std::string_view quote_id)
{
    return http::WithoutTrailingSlashes(mint_url) + "|" + std::string{quote_id};
}

std::string DefaultPath(const std::string& config_dir)
{
    return (std::filesystem::path(config_dir) / "wallet.json").string();
}

const LimitError* AsLimitError(const Error& err) { return base::FindPayload<LimitError>(err); }

uint64_t AddSats(uint64_t a, uint64_t b)
{
    uint64_t total = 0;
    if (__builtin_add_overflow(a, b, &total)) return UINT64_MAX;
    return total;
}

uint64_t Sum(const std::vector<Proof>& proofs)
{
    uint64_t total = 0;
    for (const auto& p : proofs) total = AddSats(total, p.Amount);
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
    : m_path{std::move(path)},
      m_now{[] { return static_cast<int64_t>(std::time(nullptr)); }},
      m_sk{key},
      m_seed{SeedFromNostrKey(key.bytes())}
{
}

Wallet::~Wallet() = default;

void Wallet::fill()
{
    // Absent maps decode as empty maps already; only the limits need a rule.
    if (m_state.Limits.PerPayment == 0 && m_state.Limits.PerDay == 0) {
        m_state.Limits.PerPayment = kDefaultLimits.PerPayment;
        m_state.Limits.PerDay = kDefaultLimits.PerDay;
    }
}

Status Wallet::reload()
{
    auto text = fs::ReadFile(m_path);
    if (!text) {
        if (text.error().kind() == ErrorKind::NotFound) {
            // A link to nothing is not a wallet that was never set up: its
            // target (an unmounted disk, a moved file) may hold the money.
            struct stat st {};
            if (::lstat(m_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                return base::Fail(ErrorKind::Io, "wallet file " + m_path +
                                                     ": a symbolic link whose target is missing (restore the "
                                                     "target, or remove the link to set up a new wallet)");
            }
            return base::Fail(Error::WithCause(ErrorKind::NotFound, std::string{kNotSetUp}, std::move(text.error())));
        }
        return tl::unexpected(std::move(text.error()));
    }
    auto state = DecodeState(*text);
    if (!state) return tl::unexpected(Error::Wrap("wallet file: ", std::move(state.error()), ErrorKind::Decode));
    m_state = std::move(*state);
    // Thawed entries of an operation that did not save are named by the
    // file again.
    m_released.clear();
    m_loaded = true;
    fill();
    return {};
}

Result<std::unique_ptr<Wallet>> Wallet::Open(const std::string& path, const nostr::SecretKey& key)
{
    std::unique_ptr<Wallet> w{new Wallet(path, key)};
    if (auto st = w->reload(); !st) return tl::unexpected(std::move(st.error()));
    return w;
}

Result<FileTotals> Wallet::QuickTotals(const std::string& path, const nostr::SecretKey& key)
{
    // The head of the file: its totals come right after the version and
    // the mint, so a few kilobytes hold them.
    constexpr size_t kHead = 16 * 1024;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        std::string head(kHead, '\0');
        ssize_t n = -1;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head.data(), head.size(), 0);
        ::close(fd);
        if (n > 0) {
            head.resize(static_cast<size_t>(n));
            if (auto totals = HeadTotals(head, static_cast<uint64_t>(st.st_size))) return *totals;
        }
    }
    auto w = Open(path, key);
    if (!w) return tl::unexpected(std::move(w.error()));
    return FileTotals{.Balance = (*w)->Balance(), .Pending = (*w)->Pending(), .ConfirmAbove = (*w)->Limits().ConfirmAbove};
}

std::unique_ptr<Wallet> Wallet::At(const std::string& path, const nostr::SecretKey& key)
{
    return std::unique_ptr<Wallet>{new Wallet(path, key)};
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
    w->m_state = State{};
    w->m_state.Version = 1;
    w->m_state.Mint = mint_url;
    w->m_state.Limits = kDefaultLimits;
    if (auto r = w->Save("create"); !r) return tl::unexpected(std::move(r.error()));
    return w;
}

Status Wallet::Save(std::string_view point)
{
    if (auto st = fs::MakeDirs(dirOf(m_path), 0700); !st) return st;
    // Stored files first, synced: the wallet file names only files that
    // are complete on disk. Thawed ones go only once the file that no
    // longer names them is: a crash anywhere leaves the old file and its
    // files, or the new one and its files, and at worst a file no one names.
    if (auto st = storeOverflow(); !st) return st;
    if (auto st = fs::ReplaceAtomic(m_path, EncodeState(m_state), 0600); !st) return st;
    removeReleased();
    if (m_after_save) m_after_save(point);
    return {};
}

Status Wallet::Update(const base::Ctx& ctx, const std::function<Status(Wallet&)>& fn)
{
    auto held = lock(ctx);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (auto st = reload(); !st) return st;
    return fn(*this);
}

Status Wallet::SetLimits(const base::Ctx& ctx, std::optional<uint64_t> per_payment, std::optional<uint64_t> per_day,
                         std::optional<std::optional<uint64_t>> confirm_above)
{
    return Update(ctx, [&](Wallet& locked) {
        if (per_payment) locked.m_state.Limits.PerPayment = *per_payment;
        if (per_day) locked.m_state.Limits.PerDay = *per_day;
        if (confirm_above) locked.m_state.Limits.ConfirmAbove = *confirm_above;
        return locked.Save("limits");
    });
}

// ---- What the file holds ----------------------------------------------------------

std::vector<Spend> Wallet::Spends() const { return m_state.Spends.value_or(std::vector<Spend>{}); }

std::vector<PendingPayment> Wallet::PendingPayments() const
{
    std::vector<PendingPayment> out;
    for (const auto& [key, proofs] : m_state.Proofs) {
        if (auto pending = SplitPending(key)) out.push_back({pending->Mint, pending->Quote, Sum(proofs)});
    }
    return out;
}

// ---- Balances -------------------------------------------------------------------

uint64_t Wallet::Balance() const { return SpendableSats(m_state); }

uint64_t Wallet::BalanceAt(const std::string& key) const
{
    const auto it = m_state.Proofs.find(key);
    uint64_t total = it == m_state.Proofs.end() ? 0 : Sum(it->second);
    for (const auto& stored : m_state.Stored) {
        if (stored.Key == key) total = AddSats(total, stored.Sats);
    }
    return total;
}

size_t Wallet::ProofsAt(const std::string& key) const
{
    const auto it = m_state.Proofs.find(key);
    size_t n = it == m_state.Proofs.end() ? 0 : it->second.size();
    for (const auto& stored : m_state.Stored) {
        if (stored.Key == key) n += static_cast<size_t>(stored.Count);
    }
    return n;
}

uint64_t Wallet::Pending() const { return PendingSats(m_state); }

bool Wallet::Unsettled() const
{
    return !m_state.InFlight.empty() ||
           std::any_of(m_state.Proofs.begin(), m_state.Proofs.end(), [](const auto& e) { return SplitPending(e.first).has_value(); });
}

const Mint& Wallet::MintClient(const std::string& url)
{
    auto it = m_mints.find(url);
    if (it == m_mints.end()) it = m_mints.emplace(url, NewMint(url)).first;
    return it->second;
}

// ---- Bookkeeping helpers ------------------------------------------------------------

void Wallet::addProofs(const std::string& key, const std::vector<Proof>& proofs)
{
    // Views of the secrets held, not copies: a wallet of many proofs pays
    // for this on every claim. Nothing is added to m_state.Proofs until the
    // views are no longer read (push_back may move the strings).
    std::unordered_set<std::string_view> held;
    for (const auto& [k, list] : m_state.Proofs) {
        for (const auto& p : list) held.insert(p.Secret);
    }
    for (const auto& record : m_state.InFlight) {
        for (const auto& p : record.Inputs) held.insert(p.Secret);
    }
    std::vector<const Proof*> fresh;
    for (const auto& p : proofs) {
        if (held.insert(p.Secret).second) fresh.push_back(&p);
    }
    auto& dest = m_state.Proofs[key];
    for (const Proof* p : fresh) dest.push_back(*p);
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
    std::erase_if(m_state.InFlight, [&](const Inflight& r) {
        return r.Keyset == keyset && r.Counter == counter && r.Kind == kind && r.Quote == quote;
    });
}

Inflight* Wallet::findMeltRecord(const std::string& url, const std::string& quote)
{
    for (auto& r : m_state.InFlight) {
        if (r.KindOf() == InflightKind::Melt && r.Mint == url && r.Quote == quote) return &r;
    }
    return nullptr;
}

}  // namespace larkpost::cashu::wallet
