// The built-in configuration's data, generated at build time from context/declarations.mjs.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace tovrin_launcher_lib::context_data {

struct Directive {
    std::string_view name;
    std::string_view sources;
};

// Every command identifier the window `main` may call, in byte order.
extern const std::vector<std::string_view> allowed_identifiers;
extern const std::vector<Directive> release_policy;
// Empty in release builds.
extern const std::vector<Directive> development_policy;
extern const std::array<std::string_view, 18> manifest_names;
extern const std::array<std::string_view, 1> capability_windows;
// The default window icon: 32 x 32 pixels, 8-bit RGBA, row by row.
inline constexpr int window_icon_size = 32;
extern const std::array<unsigned char, 4096> window_icon_rgba;

}  // namespace tovrin_launcher_lib::context_data
