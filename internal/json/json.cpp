#include "internal/json/json.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/utf8.h"

namespace larkpost::json {

namespace {

// nlohmann writes strings with ensure_ascii off and invalid UTF-8 replaced by
// U+FFFD. Outside strings its output never holds '<', '>', '&' or the bytes
// of U+2028/U+2029, so escaping them afterwards touches string contents only.
std::string Escape(std::string raw)
{
    // Most text has nothing to escape: then the dump is the answer, uncopied.
    size_t first = 0;
    while (first < raw.size() && raw[first] != '<' && raw[first] != '>' && raw[first] != '&' && raw[first] != '\xE2') {
        ++first;
    }
    if (first == raw.size()) return raw;
    std::string out;
    out.reserve(raw.size() + 16);
    out.append(raw, 0, first);
    for (size_t i = first; i < raw.size(); ++i) {
        char c = raw[i];
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        case '\xE2':
            if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
                out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 2;
                break;
            }
            out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string Indented(const Value& v, int indent)
{
    return Escape(v.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace));
}

std::string Dump(const Value& v) { return Indented(v, -1); }

std::string Pretty(const Value& v) { return Indented(v, 2); }

namespace {

// Four hex digits at s[i], as after "\u".
bool Hex4(std::string_view s, size_t i, unsigned& out)
{
    if (i + 4 > s.size()) return false;
    out = 0;
    for (size_t k = i; k < i + 4; ++k) {
        const char c = s[k];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        out = out << 4 | d;
    }
    return true;
}

// True when none of the 8 bytes has its top bit set or is a backslash: the
// bytes a valid document is mostly made of, skipped a word at a time.
bool PlainWord(const char* p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t x = w ^ (kOnes * '\\');  // a zero byte where w holds '\'
    return ((w | ((x - kOnes) & ~x)) & kHigh) == 0;
}

// The DOM builder of nlohmann's own parse (json_sax_dom_parser), with two
// changes. Nesting is bounded: the parser itself keeps its state on the
// heap, and the bound protects what walks the finished value. And a member
// joins its object without a search of the object's list: the ordered map's
// operator[] compares each new key with every earlier one, so an object of
// n members cost n^2/2 comparisons (40,000 members took a second, and a
// 16 MiB answer of short members would take many minutes). Past a few
// members an object's keys are found by hash instead. A key given twice
// keeps its first place and takes the later value, as operator[] gives it.
// The ordered map's operator[] takes a key; its list, a position.
template <class Members>
auto& nth(Members& members, size_t i)
{
    return *(members.begin() + static_cast<std::ptrdiff_t>(i));
}

class BoundedDom {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    BoundedDom(Value& root, int max_depth) : m_root{root}, m_max_depth{max_depth} {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t& /*text*/) { return put(v); }
    bool string(string_t& v) { return put(v); }
    bool binary(binary_t& v) { return put(std::move(v)); }

    bool start_object(std::size_t /*len*/) { return enter(Value::value_t::object); }
    bool start_array(std::size_t /*len*/) { return enter(Value::value_t::array); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }

    bool key(string_t& k)
    {
        Open& o = m_open.back();
        auto& members = o.value->get_ref<Value::object_t&>();
        if (const auto at = find(o, members, k)) {
            m_member = &nth(members, *at).second;
            return true;
        }
        members.emplace_back(k, nullptr);
        if (!o.index.empty() || members.size() > kLinear) {
            if (o.index.empty()) {
                for (size_t i = 0; i < members.size(); ++i) o.index.emplace(hash(nth(members, i).first), i);
            } else {
                o.index.emplace(hash(k), members.size() - 1);
            }
        }
        m_member = &members.back().second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex)
    {
        throw ex;
    }

    bool too_deep() const { return m_too_deep; }

private:
    // Up to this many members an object is searched in order.
    static constexpr size_t kLinear = 16;

    struct Open {
        Value* value;
        std::unordered_multimap<size_t, size_t> index;  // key's hash -> position; objects past kLinear only
    };

    static size_t hash(std::string_view k) { return std::hash<std::string_view>{}(k); }

    static std::optional<size_t> find(const Open& o, const Value::object_t& members, const string_t& k)
    {
        if (o.index.empty()) {
            for (size_t i = 0; i < members.size(); ++i) {
                if (nth(members, i).first == k) return i;
            }
            return std::nullopt;
        }
        const auto [from, to] = o.index.equal_range(hash(k));
        for (auto it = from; it != to; ++it) {
            if (nth(members, it->second).first == k) return it->second;
        }
        return std::nullopt;
    }

    // The value goes where the innermost open array or object takes it, or
    // is the root.
    template <class V>
    Value* place(V&& v)
    {
        if (m_open.empty()) {
            m_root = Value(std::forward<V>(v));
            return &m_root;
        }
        Value& parent = *m_open.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Value::array_t&>();
            elements.emplace_back(std::forward<V>(v));
            return &elements.back();
        }
        *m_member = Value(std::forward<V>(v));
        return m_member;
    }
    template <class V>
    bool put(V&& v)
    {
        place(std::forward<V>(v));
        return true;
    }
    bool enter(Value::value_t kind)
    {
        if (++m_depth > m_max_depth) {
            m_too_deep = true;
            return false;
        }
        m_open.push_back(Open{place(kind), {}});
        return true;
    }
    bool leave()
    {
        --m_depth;
        m_open.pop_back();
        return true;
    }

    Value& m_root;
    // Open arrays and objects, innermost last. Each is the last element of
    // its parent, which takes nothing else until it closes, so the pointers
    // stay valid while they are here.
    std::vector<Open> m_open;
    Value* m_member = nullptr;  // the member the last key named
    int m_max_depth;
    int m_depth = 0;
    bool m_too_deep = false;
};

Result<Value> ParseBounded(std::string_view text, bool whole, int max_depth)
{
    const std::optional<std::string> repaired = RepairText(text);
    if (repaired) text = *repaired;
    Value v;
    BoundedDom dom(v, max_depth);
    try {
        if (Value::sax_parse(text.begin(), text.end(), &dom, Value::input_format_t::json, /*strict=*/whole)) {
            return v;
        }
    } catch (const nlohmann::json::exception& e) {
        return base::Fail(ErrorKind::Decode, std::string("json: ") + e.what());
    }
    if (dom.too_deep()) {
        return base::Fail(ErrorKind::Decode,
                          "json: nesting deeper than " + std::to_string(max_depth) + " arrays or objects");
    }
    return base::Fail(ErrorKind::Decode, "json: syntax error");
}

}  // namespace

std::optional<std::string> RepairText(std::string_view text)
{
    static constexpr std::string_view kReplacementEscape = "\\ufffd";
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    bool copying = false;
    size_t copied = 0;  // text[copied, i) still to be copied
    const auto replace = [&](size_t at, size_t len, std::string_view with) {
        if (!copying) {
            out.reserve(text.size() + 16);
            copying = true;
        }
        out.append(text.substr(copied, at - copied));
        out.append(with);
        copied = at + len;
    };

    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        while (i + 8 <= n && PlainWord(text.data() + i)) i += 8;
        if (i >= n) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            // Escapes are walked as units, so the "u" of an escaped
            // backslash ("\\udc00") is never taken for an escape of its own.
            // Outside strings a backslash is an error whatever follows.
            unsigned unit = 0;
            if (i + 1 < n && text[i + 1] == 'u' && Hex4(text, i + 2, unit)) {
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned next = 0;
                    if (i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u' && Hex4(text, i + 8, next) &&
                        next >= 0xDC00 && next <= 0xDFFF) {
                        i += 12;  // a proper pair
                        continue;
                    }
                    replace(i, 6, kReplacementEscape);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    replace(i, 6, kReplacementEscape);
                }
                i += 6;
                continue;
            }
            // Any other escape is two ASCII bytes; a backslash before a
            // non-ASCII byte is left for the parser to refuse, and that byte
            // is checked as UTF-8 like any other.
            i += (i + 1 < n && static_cast<unsigned char>(text[i + 1]) < 0x80) ? 2 : 1;
            continue;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        const base::Utf8Step step = base::Utf8At(text, i);
        if (!step.valid) replace(i, step.len, kReplacement);
        i += step.len;
    }
    if (!copying) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

Result<Value> Parse(std::string_view text, int max_depth)
{
    return ParseBounded(text, /*whole=*/true, std::min(max_depth, kMaxDepth));
}

Result<Value> ParseFirst(std::string_view text) { return ParseBounded(text, /*whole=*/false, kMaxDepth); }

const Value* FindMember(const Value& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    auto exact = object.find(std::string(key));
    if (exact != object.end()) return &exact.value();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (SameMemberName(it.key(), key)) return &it.value();
    }
    return nullptr;
}

bool SameMemberName(std::string_view name, std::string_view key)
{
    const auto lower = [](unsigned char c) { return std::tolower(c); };
    return name.size() == key.size() &&
           std::equal(name.begin(), name.end(), key.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

namespace detail {

const char* TypeName(const Value& v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    default: return "value";
    }
}

Error TypeError(const Value& v, std::string_view want, const std::string& path)
{
    std::string where = path.empty() ? std::string("value") : "\"" + path + "\"";
    std::string got = TypeName(v);
    // Appended piece by piece: " " + v.dump() trips g++ 12's -Wrestrict
    // false positive in optimised builds.
    if (v.is_number()) got.append(" ").append(v.dump());
    return Error{ErrorKind::Decode, "json: cannot decode " + got + " into " + where + " (want " + std::string(want) + ")"};
}

std::string Join(const std::string& path, std::string_view key)
{
    if (path.empty()) return std::string(key);
    return path + "." + std::string(key);
}

}  // namespace detail

}  // namespace larkpost::json
