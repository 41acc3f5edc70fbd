// The one visitor helper: a set of lambdas seen as one callable, for std::visit.
#pragma once

namespace base {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace base
