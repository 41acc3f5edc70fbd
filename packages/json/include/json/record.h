// Records declared once; every reader and writer is derived from the declaration.
//
//   struct PublisherOrg { std::string id; std::string name; std::optional<std::string> role; };
//   template <> inline constexpr auto json::record<PublisherOrg> = json::Record{
//       "PublisherOrg",
//       json::required("id", &PublisherOrg::id),
//       json::required("name", &PublisherOrg::name),
//       json::optional("role", &PublisherOrg::role)};
//
// Reading accepts the object form (unknown keys skipped, a repeated field key refused on the
// text path, the first missing required field named) and the array form (the fields in
// declaration order). Writing lists every field in declaration order, an absent optional as
// null; a value lists its keys sorted, as every object value does.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codec.h"
#include "json/enumeration.h"

namespace json {

enum class Presence { required, optional, defaulted };

struct NoDefault {};

// Written only when present (query records); otherwise an absent optional is written as null.
struct OmitNone {};
inline constexpr OmitNone omit_none{};

template <class C, class M, Presence P, class Default = NoDefault, bool Omit = false>
struct Field {
    using Class = C;
    using Member = M;
    static constexpr Presence presence = P;
    static constexpr bool omit_when_none = Omit;
    std::string_view key;
    M C::*member;
    Default make_default{};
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
constexpr Field<C, std::optional<M>, Presence::optional, NoDefault, true> optional(
    std::string_view key, std::optional<M> C::*member, OmitNone) {
    return {key, member};
}

template <class C, class M>
constexpr Field<C, M, Presence::defaulted> defaulted(std::string_view key, M C::*member) {
    return {key, member};
}

template <class C, class M, class MakeDefault>
requires std::is_invocable_r_v<M, MakeDefault>
constexpr Field<C, M, Presence::defaulted, MakeDefault> defaulted(std::string_view key,
                                                                  M C::*member,
                                                                  MakeDefault make_default) {
    return {key, member, make_default};
}

template <class C>
constexpr RestField<C> rest(Object C::*member) {
    return {member};
}

template <class... F>
struct Record {
    std::string_view name;
    std::tuple<F...> fields;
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

namespace detail {

template <class F>
struct IsRest : std::false_type {};
template <class C>
struct IsRest<RestField<C>> : std::true_type {};

template <class F>
void assign_default(typename F::Class& out, const F& field) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.make_default)>, NoDefault>) {
        out.*field.member = typename F::Member{};
    } else {
        out.*field.member = field.make_default();
    }
}

template <class T>
struct RecordTraits {
    static constexpr const auto& declaration = record<T>;
    using Fields = std::remove_cvref_t<decltype(declaration.fields)>;
    static constexpr std::size_t all = std::tuple_size_v<Fields>;

    template <std::size_t I>
    static constexpr const auto& field() {
        return std::get<I>(declaration.fields);
    }
    template <std::size_t I>
    static constexpr bool is_rest() {
        return IsRest<std::remove_cvref_t<decltype(field<I>())>>::value;
    }
    static constexpr std::size_t count_fields() {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return ((is_rest<I>() ? 0 : 1) + ... + 0);
        }
        (std::make_index_sequence<all>{});
    }
    static constexpr std::size_t fields = count_fields();
    static constexpr bool has_rest = fields != all;

    template <class Fn>
    static void each(Fn&& fn) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (fn(std::integral_constant<std::size_t, I>{}), ...);
        }
        (std::make_index_sequence<all>{});
    }

    // Calls fn(index) for the field whose key is `key`; false when no field has it.
    template <class Fn>
    static bool with_field(std::string_view key, Fn&& fn) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ([&] {
                if constexpr (is_rest<I>()) {
                    return false;
                } else {
                    if (field<I>().key != key) {
                        return false;
                    }
                    fn(std::integral_constant<std::size_t, I>{});
                    return true;
                }
            }() || ...);
        }
        (std::make_index_sequence<all>{});
    }

    // The field keys in declaration order, for the unknown-field message.
    static constexpr auto keys() {
        std::array<std::string_view, fields> out{};
        std::size_t n = 0;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((is_rest<I>() ? void() : void(out[n++] = field<I>().key)), ...);
        }
        (std::make_index_sequence<all>{});
        return out;
    }

    static std::string unknown_field(std::string_view key) {
        static constexpr auto names = keys();
        return message::unknown_field(key, names.data(), names.size());
    }

    static Object* rest_of(T& out) {
        Object* found = nullptr;
        each([&](auto i) {
            if constexpr (is_rest<i>()) {
                found = &(out.*field<i>().member);
            }
        });
        return found;
    }
};

}  // namespace detail

template <DeclaredRecord T>
struct Codec<T> {
    using Traits = detail::RecordTraits<T>;

    static std::string type_expectation() {
        return message::struct_expectation(Traits::declaration.name);
    }
    static std::string length_expectation() {
        return message::struct_length_expectation(Traits::declaration.name, Traits::fields);
    }

    // ---- text path ----

    static bool read_object(Reader& r, T& out) {
        std::array<bool, Traits::all> seen{};
        Object* rest = Traits::rest_of(out);
        if (rest) {
            *rest = Object();
        }
        bool first = true;
        std::string key;
        Reader::Step step;
        while ((step = r.next_key(first, key)) == Reader::Step::item) {
            bool ok = true;
            bool known = Traits::with_field(key, [&](auto i) {
                const auto& field = Traits::template field<i>();
                if (seen[i]) {
                    ok = r.fail_unplaced(message::duplicate_field(field.key));
                    return;
                }
                seen[i] = true;
                using M = typename std::remove_cvref_t<decltype(field)>::Member;
                ok = r.object_colon() && Codec<M>::read(r, out.*field.member);
            });
            if (!known) {
                if constexpr (Traits::declaration.refuses_unknown_keys) {
                    return r.fail_unplaced(Traits::unknown_field(key));
                }
                if (rest) {
                    Value value;
                    ok = r.object_colon() && r.parse_value(value);
                    if (ok) {
                        rest->insert_or_assign(key, std::move(value));
                    }
                } else {
                    ok = r.object_colon() && r.skip_value();
                }
            }
            if (!ok) {
                return false;
            }
        }
        if (step == Reader::Step::error) {
            return false;
        }
        return settle_missing(out, seen,
                              [&](std::string text) { return r.fail_unplaced(std::move(text)); });
    }

    // Fields absent from the object form: the first required one fails, in declaration order.
    template <class Fail>
    static bool settle_missing(T& out, const std::array<bool, Traits::all>& seen, Fail&& fail) {
        bool ok = true;
        Traits::each([&](auto i) {
            if constexpr (!Traits::template is_rest<i>()) {
                const auto& field = Traits::template field<i>();
                using F = std::remove_cvref_t<decltype(field)>;
                if (!ok || seen[i]) {
                    return;
                }
                if constexpr (F::presence == Presence::required) {
                    ok = fail(message::missing_field(field.key));
                } else if constexpr (F::presence == Presence::optional) {
                    (out.*field.member).reset();
                } else {
                    detail::assign_default(out, field);
                }
            }
        });
        return ok;
    }

    static bool read_array(Reader& r, T& out) {
        bool ok = true;
        bool first = true;
        bool ended = false;
        std::size_t index = 0;
        Traits::each([&](auto i) {
            if constexpr (!Traits::template is_rest<i>()) {
                const auto& field = Traits::template field<i>();
                using F = std::remove_cvref_t<decltype(field)>;
                std::size_t position = index++;
                if (!ok) {
                    return;
                }
                if (!ended) {
                    Reader::Step step = r.next_element(first);
                    if (step == Reader::Step::error) {
                        ok = false;
                        return;
                    }
                    if (step == Reader::Step::item) {
                        ok = Codec<typename F::Member>::read(r, out.*field.member);
                        return;
                    }
                    ended = true;
                }
                if constexpr (F::presence == Presence::defaulted) {
                    detail::assign_default(out, field);
                } else {
                    ok = r.fail_unplaced(message::invalid_length(position, length_expectation()));
                }
            }
        });
        return ok;
    }

    static bool read(Reader& r, T& out) {
        int c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_value);
        }
        if (c != '{' && (c != '[' || Traits::declaration.object_form_only)) {
            return r.fail_invalid_type(type_expectation());
        }
        if (!r.enter()) {
            return false;
        }
        r.eat();
        bool ok = c == '{' ? read_object(r, out) : read_array(r, out);
        r.leave();
        // The closing bracket is consumed even after a fault, so that a fault without a place
        // of its own is told where the record ends.
        bool closed = c == '{' ? r.end_object() : r.end_array();
        if (!ok) {
            r.fix_position();
        }
        return ok && closed;
    }

    // ---- value path ----

    static bool read_value(const Value& v, T& out, ValueErrors& e) {
        if (v.is_array() && !Traits::declaration.object_form_only) {
            const Array& items = v.as_array();
            bool ok = true;
            std::size_t index = 0;
            Traits::each([&](auto i) {
                if constexpr (!Traits::template is_rest<i>()) {
                    const auto& field = Traits::template field<i>();
                    using F = std::remove_cvref_t<decltype(field)>;
                    std::size_t position = index++;
                    if (!ok) {
                        return;
                    }
                    if (position < items.size()) {
                        ok = Codec<typename F::Member>::read_value(items[position],
                                                                   out.*field.member, e);
                    } else if constexpr (F::presence == Presence::defaulted) {
                        detail::assign_default(out, field);
                    } else {
                        ok = e.fail(message::invalid_length(position, length_expectation()));
                    }
                }
            });
            if (ok && items.size() > Traits::fields) {
                return e.fail(
                    message::invalid_length(items.size(), message::fewer_elements_in_array));
            }
            return ok;
        }
        if (!v.is_object()) {
            return e.fail(message::invalid_type(Found::of(v), type_expectation()));
        }
        std::array<bool, Traits::all> seen{};
        Object* rest = Traits::rest_of(out);
        if (rest) {
            *rest = Object();
        }
        for (const Member& m : v.as_object()) {
            bool ok = true;
            bool known = Traits::with_field(m.name(), [&](auto i) {
                const auto& field = Traits::template field<i>();
                using M = typename std::remove_cvref_t<decltype(field)>::Member;
                seen[i] = true;
                ok = Codec<M>::read_value(m.value, out.*field.member, e);
            });
            if (!known) {
                if constexpr (Traits::declaration.refuses_unknown_keys) {
                    return e.fail(Traits::unknown_field(m.name()));
                }
                if (rest) {
                    rest->insert_or_assign(m.name(), m.value);
                }
            }
            if (!ok) {
                return false;
            }
        }
        return settle_missing(out, seen, [&](std::string text) { return e.fail(std::move(text)); });
    }

    // ---- writing ----

    static void write(Writer& w, const T& v) {
        w.begin_object();
        const Object* rest = nullptr;
        Traits::each([&](auto i) {
            const auto& field = Traits::template field<i>();
            if constexpr (Traits::template is_rest<i>()) {
                rest = &(v.*field.member);
            } else {
                using F = std::remove_cvref_t<decltype(field)>;
                if constexpr (F::omit_when_none) {
                    if (!(v.*field.member)) {
                        return;
                    }
                }
                w.key(field.key);
                Codec<typename F::Member>::write(w, v.*field.member);
            }
        });
        if (rest) {
            for (const Member& m : *rest) {
                w.key(m.name());
                w.value(m.value);
            }
        }
        w.end_object();
    }

    static Value to_value(const T& v) {
        Object object;
        Traits::each([&](auto i) {
            const auto& field = Traits::template field<i>();
            if constexpr (Traits::template is_rest<i>()) {
                for (const Member& m : v.*field.member) {
                    if (!object.find(m.name())) {
                        object.insert_or_assign(m.name(), m.value);
                    }
                }
            } else {
                using F = std::remove_cvref_t<decltype(field)>;
                if constexpr (F::omit_when_none) {
                    if (!(v.*field.member)) {
                        return;
                    }
                }
                object.insert_or_assign(field.key,
                                        Codec<typename F::Member>::to_value(v.*field.member));
            }
        });
        return Value(std::move(object));
    }
};

}  // namespace json
