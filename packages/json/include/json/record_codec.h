// The codec of declared records: the definitions behind the members json/record.h declares.
// Included by the one source file of a module that instantiates its records' codecs
// (`template struct json::RecordCodec<T>;`), and by files that declare records for their own use.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.h"

namespace json {
namespace detail {

// Turns a record's declaration into four operations: reading from text, reading from a Value,
// writing text and building a Value. The RecordCodec members at the end hand over to RecordRules,
// which walks the declared fields through RecordTraits and passes a member to the Codec of its own
// type, so a nested record comes back through the same code. Both object readers mark the fields
// they meet in a `seen` array and finish in settle_missing, which deals with the absent ones. The
// target is filled in place, so a failed read can leave it partly changed.
template <class F>
struct IsRest : std::false_type {};
template <class C>
struct IsRest<RestField<C>> : std::true_type {};

// The value a default-constructed C holds: the member initialisers say what a field left off
// takes.
template <class C>
const C& defaults_of() {
    // Built once, on the first call for a given C, and shared from then on. C must be default
    // constructible.
    static const C defaults{};
    return defaults;
}

// Copies one member from the shared default object, so a target that already held something else
// does not keep its old value.
template <class F>
void assign_default(typename F::Class& out, const F& field) {
    out.*field.member = defaults_of<typename F::Class>().*field.member;
}

// Compile-time view of one declaration. Indices run over the whole field list, the rest field
// included, and they also index the `seen` arrays; use `fields`, not `all`, where a count of
// ordinary fields is meant.
template <class T>
struct RecordTraits {
    static constexpr const auto& declaration = record<T>;
    using Fields = std::remove_cvref_t<decltype(declaration.fields)>;
    static constexpr std::size_t all = Fields::size;

    template <std::size_t I>
    static constexpr const auto& field() {
        return json::get<I>(declaration.fields);
    }
    template <std::size_t I>
    static constexpr bool is_rest() {
        return IsRest<std::remove_cvref_t<decltype(field<I>())>>::value;
    }
    static constexpr std::size_t count_fields() {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            // Adds 1 for an ordinary field and 0 for a rest field. With three fields and one rest
            // field, `all` is 4, `fields` is 3 and has_rest is true.
            return ((is_rest<I>() ? 0 : 1) + ... + 0);
        }
        (std::make_index_sequence<all>{});
    }
    static constexpr std::size_t fields = count_fields();
    static constexpr bool has_rest = fields != all;

    // Visits the fields in declaration order. The index arrives as an integral_constant so that fn
    // can use it as a template argument. A return inside fn ends just that visit, not the walk,
    // which is why callers carry an `ok` flag.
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
            // The fold over || stops at the first field that returns true, so later keys are not
            // compared. The result says whether a key matched, not whether fn succeeded; callers
            // keep that apart in `ok`.
            return ([&] {
                // Must be decided at compile time: a rest field has no `key` member to compare.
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
        // Advances for ordinary fields alone, so a rest field in the middle of the declaration
        // leaves no gap in the array.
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

    // The index of the rest field; `all` when there is none.
    static constexpr std::size_t rest_index() {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            std::size_t found = all;
            ((is_rest<I>() ? void(found = I) : void()), ...);
            return found;
        }
        (std::make_index_sequence<all>{});
    }

    // Gives a null pointer when there is no rest field, so the readers can test for one at run
    // time. The compile-time branch is needed because rest_index() would then be `all`, which is
    // past the last field.
    static Object* rest_of(T& out) {
        if constexpr (has_rest) {
            return &(out.*field<rest_index()>().member);
        } else {
            return nullptr;
        }
    }
};

// The rules for both forms and both directions. Readers return false once a fault has been handed
// to the Reader or to ValueErrors, and callers pass that false on without wording a second
// message.
template <class T>
struct RecordRules {
    using Traits = RecordTraits<T>;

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
        // Unknown keys come in any order: gathered, then sorted once (a later repeat wins).
        std::vector<Member> kept;
        bool first = true;
        std::string key;
        Reader::Step step;
        while ((step = r.next_key(first, key)) == Reader::Step::item) {
            bool ok = true;
            bool known = Traits::with_field(key, [&](auto i) {
                const auto& field = Traits::template field<i>();
                if (seen[i]) {
                    // A repeated key fails before its colon and value are read, so the first value
                    // stays in `out`. The fault has no position yet; read() gives it one after
                    // closing the record.
                    ok = r.fail_unplaced(message::duplicate_field(field.key));
                    return;
                }
                seen[i] = true;
                using M = typename std::remove_cvref_t<decltype(field)>::Member;
                ok = r.object_colon() && Codec<M>::read(r, out.*field.member);
            });
            if (!known) {
                // Refused as soon as the key is known, with its value still unread.
                if constexpr (Traits::declaration.refuses_unknown_keys) {
                    return r.fail_unplaced(Traits::unknown_field(key));
                }
                if (rest) {
                    // The value is parsed straight into the gathered member. The reference is used
                    // before the next emplace_back, which could move the elements.
                    Member& member = kept.emplace_back(Member{Value(std::string_view(key)), {}});
                    ok = r.object_colon() && r.parse_value(member.value);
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
        if (rest) {
            *rest = Object::from_moved(kept);
        }
        // Runs after the closing brace was reached, so a fault inside the text is told before a
        // missing field.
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
                // An absent optional is emptied even if its member initialiser gives it a value; a
                // defaulted field takes the initialiser's value instead. Both overwrite what a
                // reused target held before.
                if constexpr (F::presence == Presence::required) {
                    ok = fail(message::missing_field(field.key));
                } else if constexpr (F::presence == Presence::optional) {
                    (out.*field.member).reset();
                } else {
                    assign_default(out, field);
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
                // Counts ordinary fields and so can differ from i: in a declaration of a, rest, b,
                // field b has i = 2 but is element 1 of the array.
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
                    // Remembered so that next_element is not asked again after the end; the
                    // remaining fields go straight to the check below.
                    ended = true;
                }
                // Unlike in the object form, an optional field may not be left off here. For three
                // required fields and an array of one element, the second field finds the end at
                // position 1, so the message tells length 1. Surplus elements are left for
                // end_array in read().
                if constexpr (F::presence == Presence::defaulted) {
                    assign_default(out, field);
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
        // The level is taken before the bracket is eaten. If that fails, no level is given back;
        // past this point leave() runs whether or not the fields were read.
        if (!r.enter()) {
            return false;
        }
        r.eat();
        bool ok = c == '{' ? read_object(r, out) : read_array(r, out);
        r.leave();
        // The closing bracket is consumed even after a fault, so that a fault without a place
        // of its own is told where the record ends.
        bool closed = c == '{' ? r.end_object() : r.end_array();
        // Comes after the closing bracket so that faults raised with fail_unplaced, such as a
        // missing field, get the place where the record ends.
        if (!ok) {
            r.fix_position();
        }
        return ok && closed;
    }

    // ---- value path ----

    static bool read_value_array(const Array& items, T& out, ValueErrors& e) {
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
                // The array's size is known here, so no end flag is needed. With one item and two
                // required fields, position 1 fails and length 1 is told.
                if (position < items.size()) {
                    ok = Codec<typename F::Member>::read_value(items[position], out.*field.member,
                                                               e);
                } else if constexpr (F::presence == Presence::defaulted) {
                    assign_default(out, field);
                } else {
                    ok = e.fail(message::invalid_length(position, length_expectation()));
                }
            }
        });
        // Surplus items are checked last, so a bad item is told first. Two fields and three items
        // give length 3.
        if (ok && items.size() > Traits::fields) {
            return e.fail(message::invalid_length(items.size(), message::fewer_elements_in_array));
        }
        return ok;
    }

    static bool read_value(const Value& v, T& out, ValueErrors& e) {
        if (v.is_array() && !Traits::declaration.object_form_only) {
            return read_value_array(v.as_array(), out, e);
        }
        // An array also ends up here when the declaration takes the object form only, and is then
        // refused as the wrong type.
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
                // No duplicate check as on the text path: parsing into a Value has already kept
                // just the last of repeated keys.
                seen[i] = true;
                ok = Codec<M>::read_value(m.value, out.*field.member, e);
            });
            if (!known) {
                if constexpr (Traits::declaration.refuses_unknown_keys) {
                    return e.fail(Traits::unknown_field(m.name()));
                }
                if (rest) {
                    // The members come in key order: each one is appended.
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
                // Only noted during the walk, so that the kept unknown keys follow the fields
                // wherever the rest field was declared.
                rest = &(v.*field.member);
            } else {
                using F = std::remove_cvref_t<decltype(field)>;
                // The emptiness test compiles just for fields that can be omitted; other absent
                // optionals still write their key.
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
                    // A declared field wins over a kept key of the same name. One declared before
                    // the rest field is already in the object and is not replaced; one declared
                    // after it overwrites the kept entry.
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

}  // namespace detail

// These definitions are what `template struct json::RecordCodec<T>;` compiles. A file that sees
// only the extern declaration links to that one instantiation.
template <class T>
bool RecordCodec<T>::read(Reader& r, T& out) {
    return detail::RecordRules<T>::read(r, out);
}

template <class T>
bool RecordCodec<T>::read_value(const Value& v, T& out, ValueErrors& e) {
    return detail::RecordRules<T>::read_value(v, out, e);
}

template <class T>
void RecordCodec<T>::write(Writer& w, const T& v) {
    detail::RecordRules<T>::write(w, v);
}

template <class T>
Value RecordCodec<T>::to_value(const T& v) {
    return detail::RecordRules<T>::to_value(v);
}

}  // namespace json
