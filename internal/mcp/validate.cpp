#include "internal/mcp/validate.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "internal/base/utf8.h"

namespace larkpost::mcp {

namespace {

using json::Value;

// JSON Pointer (RFC 6901) of a member or element below path.
std::string Child(const std::string& path, std::string_view key)
{
    std::string out = path + "/";
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::string At(const std::string& path, const std::string& message)
{
    if (path.empty()) return message;
    return path + ": " + message;
}

// A float with a zero fraction that fits int64: JSON Schema counts it as an
// integer.
std::optional<int64_t> IntegralFloat(const Value& v)
{
    if (!v.is_number_float()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 is exactly representable; everything below it fits.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
}

bool IntegerOutOfRange(const Value& v)
{
    if (v.is_number_unsigned()) return v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (v.is_number_float()) {
        double d = v.get<double>();
        return std::isfinite(d) && std::trunc(d) == d && !IntegralFloat(v);
    }
    return false;
}

const char* KindOf(const Value& v)
{
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "number";
    default: return "value";
    }
}

// Whether v has the named type; rewrites an integral float when the type is
// "integer".
bool HasType(std::string_view type, Value& v)
{
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_boolean();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "number") return v.is_number();
    if (type == "integer") {
        if (v.is_number_integer() && !v.is_number_unsigned()) return true;
        if (v.is_number_unsigned()) return !IntegerOutOfRange(v);
        if (auto i = IntegralFloat(v)) {
            v = *i;
            return true;
        }
        return false;
    }
    return false;  // a type name we do not know matches nothing
}

std::optional<std::string> Check(const Value& schema, Value& value, const std::string& path)
{
    if (!schema.is_object()) return std::nullopt;  // true, or a schema we cannot read: anything goes

    if (auto t = schema.find("type"); t != schema.end()) {
        std::vector<std::string> types;
        if (t->is_string()) {
            types.push_back(t->get<std::string>());
        } else if (t->is_array()) {
            for (const auto& e : *t) {
                if (e.is_string()) types.push_back(e.get<std::string>());
            }
        }
        bool ok = false;
        bool wants_integer = false;
        for (const auto& type : types) {
            if (type == "integer") wants_integer = true;
            if (HasType(type, value)) {
                ok = true;
                break;
            }
        }
        if (!ok) {
            if (wants_integer && IntegerOutOfRange(value)) {
                return At(path, "integer " + json::Dump(value) + " is out of range");
            }
            std::string want;
            for (size_t i = 0; i < types.size(); ++i) {
                if (i > 0) want += " or ";
                want += types[i];
            }
            return At(path, std::string("got ") + KindOf(value) + ", want " + want);
        }
    }

    if (value.is_object()) {
        const Value* props = nullptr;
        if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;

        if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
            Value missing = Value::array();
            for (const auto& name : *r) {
                if (name.is_string() && !value.contains(name.get<std::string>())) missing.push_back(name);
            }
            if (!missing.empty()) return At(path, "missing properties: " + json::Dump(missing));
        }

        const Value* additional = nullptr;
        if (auto a = schema.find("additionalProperties"); a != schema.end()) additional = &*a;
        if (additional != nullptr && additional->is_boolean() && !additional->get<bool>()) {
            Value extra = Value::array();
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (props == nullptr || !props->contains(it.key())) extra.push_back(it.key());
            }
            if (!extra.empty()) return At(path, "unexpected additional properties " + json::Dump(extra));
        }

        for (auto it = value.begin(); it != value.end(); ++it) {
            const Value* sub = nullptr;
            if (props != nullptr) {
                if (auto p = props->find(it.key()); p != props->end()) sub = &*p;
            }
            if (sub == nullptr && additional != nullptr && additional->is_object()) sub = additional;
            if (sub == nullptr) continue;
            if (auto err = Check(*sub, it.value(), Child(path, it.key()))) return err;
        }
    }

    if (value.is_array()) {
        if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
            for (size_t i = 0; i < value.size(); ++i) {
                if (auto err = Check(*items, value[i], Child(path, std::to_string(i)))) return err;
            }
        }
    }
    return std::nullopt;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune)
{
    const base::Utf8Step step = base::Utf8At(s, i);
    if (!step.valid) return 0;
    rune = base::Utf8CodePoint(s, i, step.len);
    return step.len;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

}  // namespace

std::optional<std::string> Validate(const json::Value& schema, json::Value& value)
{
    return Check(schema, value, "");
}

std::string Quote(std::string_view text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        char32_t rune = 0;
        size_t len = DecodeRune(text, i, rune);
        if (len == 0) {
            AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        switch (rune) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (rune < 0x20 || rune == 0x7F) {
                AppendHex(out, "\\x", rune, 2);
            } else if ((rune >= 0x80 && rune <= 0xA0) || rune == 0xAD || rune == 0x2028 || rune == 0x2029 ||
                       rune == 0xFEFF) {
                // Invisible characters would hide what the name really is.
                AppendHex(out, "\\u", rune, 4);
            } else {
                out.append(text.substr(i, len));
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace larkpost::mcp
