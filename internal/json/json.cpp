#include "internal/json/json.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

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

// The DOM builder nlohmann's own parse uses, with a bound on nesting. The
// parser itself keeps its state on the heap; the bound protects what walks
// the finished value.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<Value> {
public:
    BoundedDom(Value& root, int max_depth) : json_sax_dom_parser(root, /*allow_exceptions_=*/true), m_max_depth{max_depth} {}

    bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
    bool end_object()
    {
        --m_depth;
        return json_sax_dom_parser::end_object();
    }
    bool end_array()
    {
        --m_depth;
        return json_sax_dom_parser::end_array();
    }

    bool too_deep() const { return m_too_deep; }

private:
    bool enter()
    {
        if (++m_depth <= m_max_depth) return true;
        m_too_deep = true;
        return false;
    }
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
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& k = it.key();
        if (k.size() == key.size() &&
            std::equal(k.begin(), k.end(), key.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
            return &it.value();
        }
    }
    return nullptr;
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
