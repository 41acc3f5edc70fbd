// Named crash points of the swap, for the crash tests. They exist only in builds compiled with
// TOVRIN_CRASH_POINTS (the crash-test library and its driver); in the product every point is
// an empty inline function. An armed point kills its own process with SIGKILL at its n-th hit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace install {

#ifdef TOVRIN_CRASH_POINTS

// `prefix` and `name` are joined with "." (a point without prefix is skipped).
void crash_point(std::string_view prefix, std::string_view name);

namespace crash {

// Kills the process at the n-th hit (from 1) of the named point; "" disarms.
void arm(std::string name, std::size_t n);
// The points hit since the last reset, in order.
std::vector<std::string> hits();
void reset();

}  // namespace crash

#else

inline void crash_point(std::string_view, std::string_view) {}

#endif

}  // namespace install
