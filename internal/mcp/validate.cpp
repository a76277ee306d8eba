/*
 * Checks a JSON value against a schema and says in words what is wrong first, or returns nothing
 * when it fits. Check tests the type, then the members of an object or the elements of an array,
 * calling itself one level deeper with a longer path, so its depth is bounded by the nesting of
 * the value. It acts on type, properties, required, additionalProperties and items and passes over
 * other keywords. The value may change on the way: a float such as 5.0 becomes the integer 5 where
 * the schema wants an integer.
 */
#include "internal/mcp/validate.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace larkpost::mcp {

namespace {

using json::Value;

// JSON Pointer (RFC 6901) of a member or element below path.
std::string Child(const std::string& path, std::string_view key)
{
    // A key "a/b~c" below "/x" gives "/x/a~1b~0c". Going character by character keeps the tilde of
    // an escape from being escaped again.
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
    // 3.0 goes on, 3.5 stops here.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 is exactly representable; everything below it fits.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
}

// Tells a whole number that does not fit int64 from one that is no integer at all:
// 9223372036854775808 and 1e300 are out of range, 1.5 is not.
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
        // Unsigned values also count as is_number_integer, so they are kept out here and
        // range-checked next.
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
        // The first match ends the search, so order matters: 5.0 becomes 5 under ["integer",
        // "number"] and stays a float under ["number", "integer"].
        for (const auto& type : types) {
            if (type == "integer") wants_integer = true;
            if (HasType(type, value)) {
                ok = true;
                break;
            }
        }
        if (!ok) {
            // Without this case 9223372036854775808 would be answered with "got integer, want
            // integer".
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

    // Applies with or without a "type" in the schema; for a value that is no object these keywords
    // have no say.
    if (value.is_object()) {
        const Value* props = nullptr;
        if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;

        if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
            // Names are gathered first, so one message lists all that are missing.
            Value missing = Value::array();
            for (const auto& name : *r) {
                if (name.is_string() && !value.contains(name.get<std::string>())) missing.push_back(name);
            }
            if (!missing.empty()) return At(path, "missing properties: " + json::Dump(missing));
        }

        // False forbids members not named in properties, an object is the schema for them, and
        // true or absence lets them pass unchecked.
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
            // it.value() is a reference, so a rewritten number lands in the caller's value.
            if (auto err = Check(*sub, it.value(), Child(path, it.key()))) return err;
        }
    }

    if (value.is_array()) {
        if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
            for (size_t i = 0; i < value.size(); ++i) {
                // The index becomes the path step: the third element of "tags" is "/tags/2".
                if (auto err = Check(*items, value[i], Child(path, std::to_string(i)))) return err;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// On an error, numbers checked before it may already be rewritten.
std::optional<std::string> Validate(const json::Value& schema, json::Value& value)
{
    return Check(schema, value, "");
}

}  // namespace larkpost::mcp
