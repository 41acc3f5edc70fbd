// The built-in configuration the frame runs with: product identity, the deep-link scheme and
// the command access list of the window `main`, resolved from the plugins' default permission
// sets and the shell's core sets when the program is built (context/declarations.mjs).
#pragma once

#include <string_view>

#include "shell/app.h"

namespace tovrin_launcher_lib {

inline constexpr std::string_view product_name = "Tovrin Launcher";
inline constexpr std::string_view app_version = "0.1.0";

// The policy every HTML page is served under.
shell::Policy release_policy();

// A fresh context on every call from constants and the asset table it is given.
shell::AppContext build_app_context(shell::AssetTable assets);

}  // namespace tovrin_launcher_lib
