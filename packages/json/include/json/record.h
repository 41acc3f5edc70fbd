// Records declared once; every reader and writer is derived from the declaration.
//
//   struct PublisherOrg { std::string id; std::string name; std::optional<std::string> role; };
//   template <> inline constexpr auto json::record<PublisherOrg> = json::Record{
//       "PublisherOrg",
//       json::required("id", &PublisherOrg::id),
//       json::required("name", &PublisherOrg::name),
//       json::optional("role", &PublisherOrg::role)};
//   extern template struct json::RecordCodec<PublisherOrg>;
//
// and, in one source file of the module that declares it:
//
//   #include "json/record_codec.h"
//   template struct json::RecordCodec<PublisherOrg>;
//
// This header only declares: the codec's members are defined in json/record_codec.h, so a
// file that names a record costs a call, and the codec is compiled once, where the module
// instantiates it. Files that declare records for their own use (tests, tools) include
// json/record_codec.h and need no instantiation.
//
// Reading accepts the object form (unknown keys skipped, a repeated field key refused on the
// text path, the first missing required field named) and the array form (the fields in
// declaration order). A defaulted field left off takes the value the struct's own member
// initialiser gives it. Writing lists every field in declaration order, an absent optional as
// null; a value lists its keys sorted, as every object value does.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/codec.h"
#include "json/enumeration.h"

namespace json {

enum class Presence { required, optional, defaulted };

// Written only when present (query records); otherwise an absent optional is written as null.
struct OmitNone {};
inline constexpr OmitNone omit_none{};

template <class C, class M, Presence P, bool Omit = false>
struct Field {
    using Class = C;
    using Member = M;
    static constexpr Presence presence = P;
    static constexpr bool omit_when_none = Omit;
    std::string_view key;
    M C::*member;
};

// Unknown keys of the object form, kept as JSON values and written after the fields.
template <class C>
struct RestField {
    Object C::*member;
};

template <class C, class M>
constexpr Field<C, M, Presence::required> required(std::string_view key, M C::*member) {
    return {key, member};
}

template <class C, class M>
constexpr Field<C, std::optional<M>, Presence::optional> optional(std::string_view key,
                                                                  std::optional<M> C::*member) {
    return {key, member};
}

template <class C, class M>
constexpr Field<C, std::optional<M>, Presence::optional, true> optional(std::string_view key,
                                                                        std::optional<M> C::*member,
                                                                        OmitNone) {
    return {key, member};
}

// Left off, the field keeps the value of the struct's member initialiser.
template <class C, class M>
constexpr Field<C, M, Presence::defaulted> defaulted(std::string_view key, M C::*member) {
    return {key, member};
}

// The same, written only when present: a key a stored record gained later, so that a file
// without it keeps the form that earlier versions wrote.
template <class C, class M>
constexpr Field<C, std::optional<M>, Presence::defaulted, true> defaulted(
    std::string_view key, std::optional<M> C::*member, OmitNone) {
    return {key, member};
}

template <class C>
constexpr RestField<C> rest(Object C::*member) {
    return {member};
}

namespace detail {

template <std::size_t I, class F>
struct FieldSlot {
    F field;
};

template <class Indices, class... F>
struct FieldSlots;

template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
    constexpr explicit FieldSlots(F... f) : FieldSlot<I, F>{f}... {}
};

}  // namespace detail

// The fields of a declaration, each reached by its index with json::get<I>. Not a std::tuple:
// each declaration has field types of its own, and instantiating std::tuple's constructors for
// them cost every file that includes a record header about 4 MB of compiler memory a record.
template <class... F>
struct FieldList : detail::FieldSlots<std::index_sequence_for<F...>, F...> {
    static constexpr std::size_t size = sizeof...(F);
    constexpr explicit FieldList(F... f)
        : detail::FieldSlots<std::index_sequence_for<F...>, F...>(f...) {}
};

template <std::size_t I, class F>
constexpr const F& get(const detail::FieldSlot<I, F>& slot) {
    return slot.field;
}

template <class... F>
struct Record {
    std::string_view name;
    FieldList<F...> fields;
    bool refuses_unknown_keys = false;
    bool object_form_only = false;
    constexpr Record(std::string_view record_name, F... f) : name(record_name), fields(f...) {}

    // A key that is no field fails the read ("unknown field"), as signed documents require.
    constexpr Record refusing_unknown_keys() const {
        Record strict = *this;
        strict.refuses_unknown_keys = true;
        return strict;
    }

    // The array form (the fields in declaration order) is refused as a value of the wrong kind.
    constexpr Record refusing_array_form() const {
        Record strict = *this;
        strict.object_form_only = true;
        return strict;
    }
};

struct NotARecord {};

template <class T>
inline constexpr auto record = NotARecord{};

template <class T>
concept DeclaredRecord = !std::is_same_v<std::remove_cvref_t<decltype(record<T>)>, NotARecord>;

// The codec of a declared record. Its members are defined in json/record_codec.h; a module
// declares `extern template struct json::RecordCodec<T>;` beside the record and instantiates it
// in one source file.
template <class T>
struct RecordCodec {
    static bool read(Reader& r, T& out);
    static bool read_value(const Value& v, T& out, ValueErrors& e);
    static void write(Writer& w, const T& v);
    static Value to_value(const T& v);
};

template <DeclaredRecord T>
struct Codec<T> : RecordCodec<T> {};

}  // namespace json
