// JSON records described once.
//
// A record lists its fields in one static function:
//
//   struct Alias {
//       std::string Address;
//       std::optional<json::Time> ExpiresAt;
//       static constexpr auto Fields()
//       {
//           return std::make_tuple(json::F("address", &Alias::Address),
//                                  json::F("expires_at", &Alias::ExpiresAt, json::OmitEmpty));
//       }
//   };
//
// That one list drives encoding (declared member order, omit-when-empty),
// decoding (member names matched exactly first, then without regard to case;
// unknown members ignored; missing or null leaves the empty value) and, for
// tool inputs, the JSON Schema the agent sees.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/json/time.h"

namespace larkpost::json {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

// Values keep the order members were inserted in, so records print in their
// declared order.
using Value = nlohmann::ordered_json;

enum FieldFlags : unsigned {
    None = 0,
    OmitEmpty = 1u << 0,  // left out when empty
    Required = 1u << 1,   // listed in the schema's "required"
};

template <class T, class M>
struct FieldDesc {
    std::string_view key;
    M T::*member;
    unsigned flags;
    std::string_view description;
};

template <class T, class M>
constexpr FieldDesc<T, M> F(std::string_view key, M T::*member, unsigned flags = None, std::string_view description = {})
{
    return {key, member, flags, description};
}

template <class T>
concept Record = requires
{
    T::Fields();
};

// ---- Output ---------------------------------------------------------------

// Compact text with our string rules: "<", ">", "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
std::string Dump(const Value& v);
// The same with two-space indentation (tool results).
std::string Pretty(const Value& v);
// The same with a given indentation width.
std::string Indented(const Value& v, int indent);

// ---- Parsing --------------------------------------------------------------

// The deepest nesting of arrays and objects a parse accepts. Real documents
// stay below twenty levels; the bound keeps every recursive walk over a
// parsed value (copying, printing, decoding, schema validation) far from the
// end of a thread's stack, whoever sent the text.
inline constexpr int kMaxDepth = 1000;

// Parses one JSON document. Error kind Decode.
//
// Text is read leniently, as JSON that RFC 8259 allows but a strict UTF-8
// reader refuses: an escaped surrogate without its partner (\udc00) becomes
// U+FFFD, and so does each ill-formed UTF-8 sequence (one U+FFFD per maximal
// subpart: overlong forms, encoded surrogates, values above U+10FFFF,
// truncated sequences, stray bytes). One damaged message must not make a
// whole answer unreadable. Nesting deeper than max_depth (at most kMaxDepth)
// is an error ("json: nesting deeper than N arrays or objects"); the parse
// stops there, so no part of such a text is ever walked.
[[nodiscard]] Result<Value> Parse(std::string_view text, int max_depth = kMaxDepth);
// Parses the first JSON value of the text and ignores what follows it.
[[nodiscard]] Result<Value> ParseFirst(std::string_view text);

// The text with lone surrogate escapes and ill-formed UTF-8 replaced as Parse
// reads them, or nullopt when there is nothing to replace (the common case:
// one scan, no copy).
std::optional<std::string> RepairText(std::string_view text);

// ---- Encoding and decoding of described types ------------------------------

template <class T>
Value ToValue(const T& v);

template <class T>
[[nodiscard]] Status FromValue(const Value& v, T& out, const std::string& path = "");

template <class T>
std::string Encode(const T& v)
{
    return Dump(ToValue(v));
}

template <class T>
std::string EncodePretty(const T& v)
{
    return Pretty(ToValue(v));
}

// Decodes text into an existing value: members not present keep their value.
template <class T>
[[nodiscard]] Status DecodeInto(std::string_view text, T& out)
{
    auto parsed = Parse(text);
    if (!parsed) return tl::unexpected(parsed.error());
    return FromValue(*parsed, out);
}

// Decodes what can be decoded: a member, element or map value of the wrong
// type is left as it was (empty in a fresh value) while the others are still
// read; the first such error is returned. For answers whose other members
// matter even when one is damaged (a refused send still names the message it
// did send). Tool arguments never go through it: they stay strict.
template <class T>
[[nodiscard]] Status DecodePartialInto(std::string_view text, T& out);

template <class T>
[[nodiscard]] Result<T> Decode(std::string_view text)
{
    T out{};
    if (auto st = DecodeInto(text, out); !st) return tl::unexpected(st.error());
    return out;
}

// JSON Schema of a tool input record.
template <Record T>
Value SchemaOf();

// Finds a member: an exact match wins over one that differs only in case.
const Value* FindMember(const Value& object, std::string_view key);
// Whether a member's name is key as FindMember matches it, letter case aside.
bool SameMemberName(std::string_view name, std::string_view key);

// ---- Implementation ----------------------------------------------------------

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

const char* TypeName(const Value& v);
Error TypeError(const Value& v, std::string_view want, const std::string& path);
std::string Join(const std::string& path, std::string_view key);

template <class M>
bool IsEmpty(const M& m)
{
    if constexpr (std::is_same_v<M, std::string>) {
        return m.empty();
    } else if constexpr (std::is_same_v<M, bool>) {
        return !m;
    } else if constexpr (std::is_integral_v<M>) {
        return m == 0;
    } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
        return m.empty();
    } else if constexpr (IsOptional<M>::value) {
        return !m.has_value();
    } else if constexpr (std::is_same_v<M, Value>) {
        return m.is_null();
    } else {
        return false;  // records and times are never empty
    }
}

}  // namespace detail

template <class T>
Value ToValue(const T& v)
{
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return Value(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return Value(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return Value(static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return Value(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Time>) {
        return Value(v.Format());
    } else if constexpr (detail::IsOptional<T>::value) {
        if (!v) return Value(nullptr);
        return ToValue(*v);
    } else if constexpr (detail::IsVector<T>::value) {
        Value arr = Value::array();
        for (const auto& e : v) arr.push_back(ToValue(e));
        return arr;
    } else if constexpr (detail::IsStringMap<T>::value) {
        // std::map iterates in sorted key order, each key once, so members
        // go straight to the end: operator[] would search the ordered map's
        // list for each, which is quadratic in the map's size.
        Value obj = Value::object();
        auto& members = obj.get_ref<Value::object_t&>();
        members.reserve(v.size());
        for (const auto& [k, e] : v) members.emplace_back(k, ToValue(e));
        return obj;
    } else if constexpr (Record<T>) {
        Value obj = Value::object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        const auto& m = v.*(f.member);
                        if ((f.flags & OmitEmpty) && detail::IsEmpty(m)) return;
                        obj[std::string(f.key)] = ToValue(m);
                    }(),
                    ...);
            },
            T::Fields());
        return obj;
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON description");
    }
}

namespace detail {

// Where a partial decode keeps the first error it stepped over.
struct Partial {
    std::optional<Error> first;
};

// A failure inside a container: fatal in a strict decode; in a partial one
// the part is left as it was and the first such error remembered.
inline bool Skip(Partial* partial, Status& st)
{
    if (partial == nullptr) return false;
    if (!partial->first) partial->first = std::move(st.error());
    return true;
}

// The one decoder behind FromValue and DecodePartialInto; partial is null for
// a strict decode. Either way a value of the wrong type at this level fails.
template <class T>
Status Read(const Value& v, T& out, const std::string& path, Partial* partial)
{
    if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return {};
    } else {
        if (v.is_null()) {
            // null leaves a plain value alone, as a missing member does, and
            // empties a list, a map or an optional.
            if constexpr (IsOptional<T>::value || IsVector<T>::value || IsStringMap<T>::value) {
                out = T{};
            }
            return {};
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return tl::unexpected(TypeError(v, "string", path));
            out = v.template get_ref<const std::string&>();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return tl::unexpected(TypeError(v, "boolean", path));
            out = v.template get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            if (v.is_number_unsigned()) {
                uint64_t u = v.template get<uint64_t>();
                if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                    return tl::unexpected(TypeError(v, "integer in range", path));
                }
                out = static_cast<T>(u);
            } else if (v.is_number_integer()) {
                int64_t s = v.template get<int64_t>();
                if constexpr (std::is_unsigned_v<T>) {
                    if (s < 0) return tl::unexpected(TypeError(v, "unsigned integer", path));
                    if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                        return tl::unexpected(TypeError(v, "integer in range", path));
                    }
                } else {
                    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                        s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
                        return tl::unexpected(TypeError(v, "integer in range", path));
                    }
                }
                out = static_cast<T>(s);
            } else {
                return tl::unexpected(TypeError(v, "integer", path));
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!v.is_number()) return tl::unexpected(TypeError(v, "number", path));
            out = v.template get<double>();
        } else if constexpr (std::is_same_v<T, Time>) {
            if (!v.is_string()) return tl::unexpected(TypeError(v, "RFC 3339 time", path));
            auto t = Time::Parse(v.template get_ref<const std::string&>());
            if (!t) {
                return tl::unexpected(Error::Wrap("json: " + (path.empty() ? std::string("value") : path) + ": ",
                                                  t.error(), ErrorKind::Decode));
            }
            out = *t;
        } else if constexpr (IsOptional<T>::value) {
            typename T::value_type inner{};
            if (auto st = Read(v, inner, path, partial); !st) return st;
            out = std::move(inner);
        } else if constexpr (IsVector<T>::value) {
            if (!v.is_array()) return tl::unexpected(TypeError(v, "array", path));
            T items;
            items.reserve(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                typename T::value_type e{};
                if (auto st = Read(v[i], e, path + "[" + std::to_string(i) + "]", partial); !st) {
                    if (!Skip(partial, st)) return st;
                    e = typename T::value_type{};
                }
                items.push_back(std::move(e));
            }
            out = std::move(items);
        } else if constexpr (IsStringMap<T>::value) {
            if (!v.is_object()) return tl::unexpected(TypeError(v, "object", path));
            T items;
            for (auto it = v.begin(); it != v.end(); ++it) {
                typename T::mapped_type e{};
                if (auto st = Read(it.value(), e, Join(path, it.key()), partial); !st) {
                    if (!Skip(partial, st)) return st;
                    e = typename T::mapped_type{};
                }
                items[it.key()] = std::move(e);
            }
            out = std::move(items);
        } else if constexpr (Record<T>) {
            if (!v.is_object()) return tl::unexpected(TypeError(v, "object", path));
            Status result;
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            if (!result) return;
                            const Value* m = FindMember(v, f.key);
                            if (m == nullptr) return;
                            auto st = Read(*m, out.*(f.member), Join(path, f.key), partial);
                            if (!st && !Skip(partial, st)) result = std::move(st);
                        }(),
                        ...);
                },
                T::Fields());
            return result;
        } else {
            static_assert(sizeof(T) == 0, "type has no JSON description");
        }
        return {};
    }
}

}  // namespace detail

template <class T>
Status FromValue(const Value& v, T& out, const std::string& path)
{
    return detail::Read(v, out, path, /*partial=*/nullptr);
}

template <class T>
Status DecodePartialInto(std::string_view text, T& out)
{
    auto parsed = Parse(text);
    if (!parsed) return tl::unexpected(parsed.error());
    detail::Partial partial;
    if (auto st = detail::Read(*parsed, out, "", &partial); !st) return st;
    if (partial.first) return tl::unexpected(std::move(*partial.first));
    return {};
}

namespace detail {

template <class M>
Value SchemaType()
{
    if constexpr (std::is_same_v<M, std::string>) {
        return Value{{"type", "string"}};
    } else if constexpr (std::is_same_v<M, bool>) {
        return Value{{"type", "boolean"}};
    } else if constexpr (std::is_integral_v<M>) {
        return Value{{"type", "integer"}};
    } else if constexpr (std::is_floating_point_v<M>) {
        return Value{{"type", "number"}};
    } else if constexpr (IsOptional<M>::value) {
        // An optional value may also be null.
        Value inner = SchemaType<typename M::value_type>();
        Value out = Value::object();
        if (inner["type"].is_array()) {
            out["type"] = inner["type"];  // already allows null
        } else {
            out["type"] = Value::array({"null", inner["type"]});
        }
        for (auto it = inner.begin(); it != inner.end(); ++it) {
            if (it.key() != "type") out[it.key()] = it.value();
        }
        return out;
    } else if constexpr (IsVector<M>::value) {
        // A list may be null: it decodes to an empty list.
        Value out = Value::object();
        out["type"] = Value::array({"null", "array"});
        out["items"] = SchemaType<typename M::value_type>();
        return out;
    } else {
        static_assert(sizeof(M) == 0, "no schema for this field type");
    }
}

}  // namespace detail

template <Record T>
Value SchemaOf()
{
    Value schema = Value::object();
    schema["type"] = "object";
    Value props = Value::object();
    Value required = Value::array();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using M = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
                    Value p = detail::SchemaType<M>();
                    if (!f.description.empty()) p["description"] = std::string(f.description);
                    props[std::string(f.key)] = std::move(p);
                    if (f.flags & Required) required.push_back(std::string(f.key));
                }(),
                ...);
        },
        T::Fields());
    if (!props.empty()) schema["properties"] = std::move(props);
    if (!required.empty()) schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
}

}  // namespace larkpost::json
