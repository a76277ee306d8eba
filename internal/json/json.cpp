#include "internal/json/json.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace larkpost::json {

namespace {

// nlohmann writes strings with ensure_ascii off and invalid UTF-8 replaced by
// U+FFFD. Outside strings its output never holds '<', '>', '&' or the bytes
// of U+2028/U+2029, so escaping them afterwards touches string contents only.
std::string Escape(const std::string& raw)
{
    std::string out;
    out.reserve(raw.size() + 16);
    for (size_t i = 0; i < raw.size(); ++i) {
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

Result<Value> Parse(std::string_view text)
{
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return base::Fail(ErrorKind::Decode, std::string("json: ") + e.what());
    }
}

Result<Value> ParseFirst(std::string_view text)
{
    // Read one value with the SAX-free streaming interface: parse from a
    // stream stops after the first complete value.
    std::string buf(text);
    try {
        std::istringstream in(buf);
        Value v;
        in >> v;
        return v;
    } catch (const nlohmann::json::exception& e) {
        return base::Fail(ErrorKind::Decode, std::string("json: ") + e.what());
    }
}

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
    // false positive (GCC bug 105329) in optimised builds.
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
