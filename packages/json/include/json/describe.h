// TypeScript text for the JSON a type is written as, derived from its record or enumeration
// declaration: the page's types are generated from the same declarations the codecs use.
//
//   json::Describer d;
//   d.type<std::vector<Person>>();   // "Person[]", and `Person` joins d.declarations()
//   d.arguments<SignInArgs>();       // "{ code: string; state?: string | null }"
//
// A record is a named interface and an enumeration a named union of its texts. Two different
// types declared under one name (the instantiations of a record template) cannot share it: a
// first pass finds such names (`ambiguous()`), and a Describer built with them writes those
// types out in place, or, asked for `generic_templates`, a record template of one parameter as
// a generic interface (`Page<T>`, used as `Page<Owner>`). A type with a JSON form of its own
// specialises json::TypeScript.
//
// A text member that only ever holds the texts of an enumeration, though written as text,
// describes as that enumeration when its record's header says so:
//   template <>
//   inline constexpr auto json::described_as<Update> =
//       std::tuple{json::texts_of<Channel>(&Update::channel)};
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/enumeration.h"
#include "json/record.h"
#include "json/value.h"

namespace json {

class Describer;

// How a type with a codec of its own reads in TypeScript: `static std::string of(Describer&)`.
template <class T>
struct TypeScript;

// A text member of R that only ever holds E's texts; see the top of this file.
template <class R, class E>
struct TextsMember {
    using Enumeration = E;
    std::string R::*member;
};
template <DeclaredEnumeration E, class R>
constexpr TextsMember<R, E> texts_of(std::string R::*member) {
    return {member};
}
// The text members of R that describe as enumerations: none unless R's header says.
template <class R>
inline constexpr std::tuple<> described_as{};

namespace detail {

template <class T>
inline constexpr bool always_false = false;

template <class A, class B>
constexpr bool same_member(A a, B b) {
    if constexpr (std::is_same_v<A, B>) {
        return a == b;
    } else {
        return false;
    }
}

// Where field I of record T stands in described_as<T>; the table's size when it is not there.
template <class T, std::size_t I>
consteval std::size_t described_index() {
    constexpr auto& table = described_as<T>;
    using Table = std::remove_cvref_t<decltype(table)>;
    std::size_t found = std::tuple_size_v<Table>;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        ((same_member(std::get<J>(table).member, json::get<I>(record<T>.fields).member)
              ? (void)(found = J)
              : (void)0),
         ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Table>>{});
    return found;
}

// The `T` of a generic interface.
struct TypeParameter {};

template <class T>
struct UnaryTemplate : std::false_type {};
template <template <class> class R, class A>
struct UnaryTemplate<R<A>> : std::true_type {
    template <class B>
    using With = R<B>;
    using Argument = A;
};

template <class T>
concept SpecialisedTypeScript = requires(Describer& d) {
    { TypeScript<T>::of(d) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// Whether `text` is a union at its top level, so that a suffix such as `[]` needs parentheses.
inline bool is_union(std::string_view text) {
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == '{' || c == '(' || c == '[' || c == '<') {
            ++depth;
        } else if (c == '}' || c == ')' || c == ']' || c == '>') {
            --depth;
        } else if (c == '|' && depth == 0) {
            return true;
        }
    }
    return false;
}

inline std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace detail

class Describer {
  public:
    Describer() = default;
    // Names that stand for more than one type: their types are written out in place.
    explicit Describer(std::set<std::string> inlined) : inlined_(std::move(inlined)) {}
    // As above, but such a name that is a record template of one parameter is declared once
    // as a generic interface instead.
    struct GenericTemplates {};
    static constexpr GenericTemplates generic_templates{};
    Describer(std::set<std::string> inlined, GenericTemplates)
        : inlined_(std::move(inlined)), generic_(true) {}

    // The type of the JSON a T is written as.
    template <class T>
    std::string type();

    // The argument object a record is read from: an optional field's key may be left off.
    template <DeclaredRecord T>
    std::string arguments();

    // Every named type met so far, by name: "export interface …" or "export type … = …;".
    const std::map<std::string, std::string>& declarations() const { return declarations_; }
    // The names met with more than one meaning.
    const std::set<std::string>& ambiguous() const { return ambiguous_; }

  private:
    enum class Form { written, arguments };

    template <DeclaredRecord T>
    std::vector<std::string> members(Form form);

    // `Name<A>` for a record template's instantiation, declaring `Name<T>` once.
    template <DeclaredRecord T>
    std::string generic();

    // `name` for the declaration `body` of `kind`, or the body itself where the name is taken.
    std::string named(std::string_view name, std::string_view kind, const std::string& body,
                      const std::string& inline_body);

    std::set<std::string> inlined_;
    std::map<std::string, std::string> declarations_;
    std::set<std::string> ambiguous_;
    bool generic_ = false;
};

template <class T>
std::string Describer::type() {
    if constexpr (detail::SpecialisedTypeScript<T>) {
        return TypeScript<T>::of(*this);
    } else if constexpr (std::is_same_v<T, detail::TypeParameter>) {
        return "T";
    } else if constexpr (std::is_void_v<T>) {
        return "null";
    } else if constexpr (std::is_same_v<T, std::string> ||
                         std::is_same_v<T, std::filesystem::path>) {
        return "string";  // a path is written as the text of its bytes
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, Value>) {
        return "unknown";
    } else if constexpr (detail::IsOptional<T>::value) {
        return type<typename T::value_type>() + " | null";
    } else if constexpr (detail::IsVector<T>::value) {
        const std::string item = type<typename T::value_type>();
        return detail::is_union(item) ? "(" + item + ")[]" : item + "[]";
    } else if constexpr (detail::IsStringMap<T>::value) {
        return "Record<string, " + type<typename T::mapped_type>() + ">";
    } else if constexpr (detail::IsVariant<T>::value) {
        return [&]<class... A>(std::variant<A...>*) {
            std::string out;
            ((out += (out.empty() ? "" : " | ") + type<A>()), ...);
            return out;
        }(static_cast<T*>(nullptr));
    } else if constexpr (DeclaredEnumeration<T>) {
        std::string body;
        for (std::string_view text : enumeration<T>.texts) {
            body += (body.empty() ? "" : " | ") + detail::quoted(text);
        }
        return named(enumeration<T>.name, "type", " = " + body + ";", body);
    } else if constexpr (DeclaredRecord<T>) {
        if constexpr (detail::UnaryTemplate<T>::value) {
            if (generic_ && inlined_.contains(std::string(record<T>.name))) {
                return generic<T>();
            }
        }
        std::string block = " {\n";
        std::string line;
        for (const std::string& member : members<T>(Form::written)) {
            block += "  " + member + ";\n";
            line += (line.empty() ? "" : "; ") + member;
        }
        block += "}";
        return named(record<T>.name, "interface", block, line.empty() ? "{}" : "{ " + line + " }");
    } else {
        static_assert(detail::always_false<T>, "no TypeScript form: specialise json::TypeScript");
    }
}

template <DeclaredRecord T>
std::string Describer::arguments() {
    std::string line;
    for (const std::string& member : members<T>(Form::arguments)) {
        line += (line.empty() ? "" : "; ") + member;
    }
    return line.empty() ? "Record<string, never>" : "{ " + line + " }";
}

template <DeclaredRecord T>
std::vector<std::string> Describer::members(Form form) {
    std::vector<std::string> out;
    constexpr const auto& fields = record<T>.fields;
    using Fields = std::remove_cvref_t<decltype(fields)>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                const auto& field = json::get<I>(fields);
                using F = std::remove_cvref_t<decltype(field)>;
                if constexpr (std::is_same_v<F, RestField<T>>) {
                    out.push_back("[key: string]: unknown");
                } else {
                    using M = typename F::Member;
                    std::string key(field.key);
                    // Written, only an omitted none is left off; read, the reader fills in
                    // what an optional or defaulted key left off means.
                    const bool may_leave_off =
                        F::presence == Presence::optional
                            ? form == Form::arguments || F::omit_when_none
                            : F::presence == Presence::defaulted &&
                                  (form == Form::arguments || F::omit_when_none);
                    using Table = std::remove_cvref_t<decltype(described_as<T>)>;
                    constexpr std::size_t at = detail::described_index<T, I>();
                    std::string described;
                    if constexpr (at < std::tuple_size_v<Table>) {
                        using As = std::tuple_element_t<at, Table>;
                        described = type<typename As::Enumeration>();
                    } else {
                        described = type<M>();
                    }
                    out.push_back(key + (may_leave_off ? "?: " : ": ") + described);
                }
            }(),
            ...);
    }
    (std::make_index_sequence<Fields::size>{});
    return out;
}

template <DeclaredRecord T>
std::string Describer::generic() {
    using Template = detail::UnaryTemplate<T>;
    using Shape = typename Template::template With<detail::TypeParameter>;
    const std::string key(record<T>.name);
    if (!declarations_.contains(key)) {
        std::string block = " {\n";
        for (const std::string& member : members<Shape>(Form::written)) {
            block += "  " + member + ";\n";
        }
        block += "}";
        declarations_.emplace(key, "export interface " + key + "<T>" + block);
    }
    return key + "<" + type<typename Template::Argument>() + ">";
}

inline std::string Describer::named(std::string_view name, std::string_view kind,
                                    const std::string& body, const std::string& inline_body) {
    std::string key(name);
    if (inlined_.contains(key)) {
        return inline_body;
    }
    std::string declaration = "export " + std::string(kind) + " " + key + body;
    auto [at, added] = declarations_.emplace(key, declaration);
    if (!added && at->second != declaration) {
        ambiguous_.insert(key);
        return inline_body;
    }
    return key;
}

}  // namespace json
