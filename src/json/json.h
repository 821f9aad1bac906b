#pragma once
// JSON forms of records: compact and pretty writers, and readers from text
// (refusals carry " at line L column C") and from parsed values (object or
// array shape, bare refusal text). One field table per record drives all of
// them; the JSON work itself lives in the .cpp files, so this header stays
// light.
//
// Declaring a record: in the record's own namespace, define a hook found by
// argument-dependent lookup, listing the keys in declaration order:
//
//     struct SavedSystemProxy {
//         uint32_t proxy_enable = 0;
//         std::string proxy_server;
//         std::string proxy_override;
//     };
//
//     inline json::Record json_record(json::tag<SavedSystemProxy>) {
//         static constexpr json::Field fields[] = {
//             json::field<&SavedSystemProxy::proxy_enable>("proxy_enable"),
//             json::field<&SavedSystemProxy::proxy_server>("proxy_server", json::defaulted),
//             json::field<&SavedSystemProxy::proxy_override>("proxy_override", json::defaulted),
//         };
//         return {"SavedSystemProxy", fields};
//     }
//
//     auto text = json::to_pretty(saved);                         // never fails
//     auto back = json::from_text<SavedSystemProxy>(text);        // Result<SavedSystemProxy>
//
// The hook may also be only declared in a header and defined in a .cpp.
// Refusals name the record as "struct SavedSystemProxy".
//
// Presence of a key when reading:
//   json::required  - a missing key is refused ("missing field `k`"; in the
//                     array shape "invalid length i, expected struct R with
//                     N elements"). A required std::optional key reads as
//                     none when missing from an object, but must be present
//                     (possibly null) in the array shape.
//   json::defaulted - a missing key keeps the value of a default-constructed
//                     record, in both shapes.
// null is accepted only by std::optional members.
//
// Value kinds: bool, uint16_t, uint32_t, uint64_t, std::string,
// std::optional<X>, std::vector<X>, records, enumerations. An enumeration
// declares its JSON strings in member order (members numbered 0, 1, ...):
//
//     inline json::Enum json_enum(json::tag<Mode>) {
//         static constexpr std::string_view names[] = {"rule", "global"};
//         return {names};
//     }

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace json {

template <class T>
struct tag {};

enum class Presence : uint8_t { required, defaulted };
inline constexpr Presence required = Presence::required;
inline constexpr Presence defaulted = Presence::defaulted;

struct TypeDesc;

// One key of a record's field table.
struct Field {
    std::string_view key;
    Presence presence;
    const TypeDesc* type;
    void* (*member)(void* record);
};

// A record's name (for refusals) and its keys in declaration order.
struct Record {
    std::string_view name;
    std::span<const Field> fields;
};

// An enumeration's JSON strings in member order.
struct Enum {
    std::span<const std::string_view> names;
};

namespace detail {

enum class Kind : uint8_t { Bool, U16, U32, U64, Text, Optional, List, Record, Enum };

template <class T>
struct always_false : std::false_type {};

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using record = C;
    using type = T;
};

template <auto M>
void* member_of(void* record) {
    using C = typename member_traits<decltype(M)>::record;
    return &(static_cast<C*>(record)->*M);
}

template <class T>
bool opt_has(const void* p) {
    return static_cast<const std::optional<T>*>(p)->has_value();
}
template <class T>
void* opt_get(void* p) {
    return &**static_cast<std::optional<T>*>(p);
}
template <class T>
void* opt_emplace(void* p) {
    return &static_cast<std::optional<T>*>(p)->emplace();
}
template <class T>
void opt_reset(void* p) {
    static_cast<std::optional<T>*>(p)->reset();
}
template <class T>
size_t list_size(const void* p) {
    return static_cast<const std::vector<T>*>(p)->size();
}
template <class T>
void* list_at(void* p, size_t i) {
    return &(*static_cast<std::vector<T>*>(p))[i];
}
template <class T>
void* list_append(void* p) {
    return &static_cast<std::vector<T>*>(p)->emplace_back();
}
template <class R>
Record record_of() {
    return json_record(tag<R>{});
}
template <class E>
Enum enum_of() {
    return json_enum(tag<E>{});
}
template <class E>
size_t enum_get(const void* p) {
    return static_cast<size_t>(*static_cast<const E*>(p));
}
template <class E>
void enum_set(void* p, size_t i) {
    *static_cast<E*>(p) = static_cast<E>(i);
}

}  // namespace detail

// How the readers and writers reach a value of one kind. Built by type_desc.
struct TypeDesc {
    detail::Kind kind;
    const TypeDesc* inner = nullptr;  // element of an optional or a list
    bool (*has)(const void*) = nullptr;
    void* (*get)(void*) = nullptr;
    void* (*emplace)(void*) = nullptr;
    void (*reset)(void*) = nullptr;
    size_t (*size)(const void*) = nullptr;
    void* (*at)(void*, size_t) = nullptr;
    void* (*append)(void*) = nullptr;
    Record (*record)() = nullptr;
    Enum (*enumeration)() = nullptr;
    size_t (*enum_get)(const void*) = nullptr;
    void (*enum_set)(void*, size_t) = nullptr;
};

namespace detail {

template <class T>
struct make_desc {
    static constexpr TypeDesc value() {
        if constexpr (std::is_enum_v<T>) {
            return TypeDesc{.kind = Kind::Enum,
                            .enumeration = &enum_of<T>,
                            .enum_get = &enum_get<T>,
                            .enum_set = &enum_set<T>};
        } else if constexpr (std::is_class_v<T>) {
            return TypeDesc{.kind = Kind::Record, .record = &record_of<T>};
        } else {
            static_assert(always_false<T>::value, "no JSON form for this type");
        }
    }
};
template <>
struct make_desc<bool> {
    static constexpr TypeDesc value() { return {.kind = Kind::Bool}; }
};
template <>
struct make_desc<uint16_t> {
    static constexpr TypeDesc value() { return {.kind = Kind::U16}; }
};
template <>
struct make_desc<uint32_t> {
    static constexpr TypeDesc value() { return {.kind = Kind::U32}; }
};
template <>
struct make_desc<uint64_t> {
    static constexpr TypeDesc value() { return {.kind = Kind::U64}; }
};
template <>
struct make_desc<std::string> {
    static constexpr TypeDesc value() { return {.kind = Kind::Text}; }
};

}  // namespace detail

template <class T>
inline constexpr TypeDesc type_desc = detail::make_desc<T>::value();

namespace detail {

template <class T>
struct make_desc<std::optional<T>> {
    static constexpr TypeDesc value() {
        return {.kind = Kind::Optional,
                .inner = &type_desc<T>,
                .has = &opt_has<T>,
                .get = &opt_get<T>,
                .emplace = &opt_emplace<T>,
                .reset = &opt_reset<T>};
    }
};
template <class T>
struct make_desc<std::vector<T>> {
    static constexpr TypeDesc value() {
        return {.kind = Kind::List,
                .inner = &type_desc<T>,
                .size = &list_size<T>,
                .at = &list_at<T>,
                .append = &list_append<T>};
    }
};

// Type-erased workers (json.cpp, text_reader.cpp). They return false and
// set `error` on refusal.
std::string write(const TypeDesc& type, const void* value, bool pretty);
bool read_text(const TypeDesc& type, void* out, std::string_view text, std::string& error);
bool read_value(const TypeDesc& type, void* out, const nlohmann::json& value, std::string& error);

}  // namespace detail

// One key of a record's field table; `M` is the member pointer.
template <auto M>
constexpr Field field(std::string_view key, Presence presence = required) {
    using T = typename detail::member_traits<decltype(M)>::type;
    return Field{key, presence, &type_desc<T>, &detail::member_of<M>};
}

// Writers escape only the quotation mark, the backslash and control
// characters; other text, Chinese included, is written as UTF-8 (stray bytes
// that are not UTF-8 become U+FFFD so the document stays readable).
//
// Compact JSON: no white space at all. Used for command answers.
template <class T>
std::string to_compact(const T& value) {
    return detail::write(type_desc<T>, &value, false);
}

// Pretty JSON: two-space indentation, no line break at the end. Used for files.
template <class T>
std::string to_pretty(const T& value) {
    return detail::write(type_desc<T>, &value, true);
}

// Reads a whole document. Refusals end with " at line L column C".
template <class T>
tovrin::Result<T> from_text(std::string_view text) {
    T out{};
    std::string error;
    if (!detail::read_text(type_desc<T>, &out, text, error)) return tovrin::fail(std::move(error));
    return out;
}

// Reads an already parsed value: a record as an object or as an array in
// declaration order. Refusals are the bare text.
template <class T>
tovrin::Result<T> from_value(const nlohmann::json& value) {
    T out{};
    std::string error;
    if (!detail::read_value(type_desc<T>, &out, value, error))
        return tovrin::fail(std::move(error));
    return out;
}

// An enumeration from a parsed value: its string, or {"<string>": null}.
template <class E>
tovrin::Result<E> enum_from_value(const nlohmann::json& value) {
    static_assert(std::is_enum_v<E>);
    return from_value<E>(value);
}

// An enumeration from text (a file's form).
template <class E>
tovrin::Result<E> enum_from_text(std::string_view text) {
    static_assert(std::is_enum_v<E>);
    return from_text<E>(text);
}

}  // namespace json
