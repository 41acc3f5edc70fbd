// The variant part of an error type. An error is exactly one of its kinds, each a small struct
// with that kind's data. A `Kinds` struct declares the kind structs and lists them, in order, as
// `Variant`; the error type derives from ErrorKind<Kinds>, so that `E::Network` names a kind,
// `E(E::Network{...})` (or the kind alone, where an E is expected) makes an error of it, and
// `kind()`, `is<K>()` and `get_if<K>()` tell which kind it is. A `Kinds` struct that also
// declares `rows`, one ErrorRow per kind in the same order, gives the error its `row()`.
#pragma once

#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_row.h"
#include "base/overloaded.h"

namespace base {

template <class Kinds>
class ErrorKind : public Kinds {
  public:
    using Kind = typename Kinds::Variant;

    template <class K>
    requires std::is_constructible_v<Kind, K> ErrorKind(K&& kind) : kind_(std::forward<K>(kind)) {}

    const Kind& kind() const { return kind_; }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }
    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&kind_);
    }
    // The code, kind name and sentence pattern of this error's kind.
    const ErrorRow& row() const requires requires { Kinds::rows; }
    {
        static_assert(std::size(Kinds::rows) == std::variant_size_v<Kind>,
                      "one row per kind, in the order of the kinds");
        return Kinds::rows[kind_.index()];
    }
    // Calls the one of `visitors` that takes this error's kind.
    template <class... F>
    decltype(auto) visit(F&&... visitors) const {
        return std::visit(overloaded{std::forward<F>(visitors)...}, kind_);
    }

    friend bool operator==(const ErrorKind& a, const ErrorKind& b) { return a.kind_ == b.kind_; }

  private:
    Kind kind_;
};

}  // namespace base
