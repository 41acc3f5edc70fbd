// Launch options: each game's extra arguments, environment and cloud-save switch, kept under
// "gameOptions" in settings.json; their checks, and the shell-like split of the arguments line.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/core_error.h"
#include "settings/launch_options.h"
#include "settings/settings.h"

namespace play::options {

inline constexpr std::size_t max_extra_args_bytes = 8192;
inline constexpr std::size_t max_env_vars = 64;

// The game's options; defaults when it has none or its stored member does not read.
settings::LaunchOptions get(const settings::Settings& settings, std::string_view slug);

// Checks the options and stores them in `settings` (default options remove the game's member).
// Nothing changes on failure. The caller saves the settings.
std::expected<void, core::CoreError> set(settings::Settings& settings, std::string_view slug,
                                         const settings::LaunchOptions& options);

// Every check, in order; the first failure is "invalid-options" with its sentence.
std::expected<void, core::CoreError> validate(const settings::LaunchOptions& options);

// The words a shell would make of the line: whitespace separates, backslash escapes one
// character, single quotes keep everything, double quotes keep all but \" and \\.
std::expected<std::vector<std::string>, core::CoreError> split_args(std::string_view text);

// A name in double quotes with quotes, backslashes and non-printable characters escaped.
std::string quoted(std::string_view name);

// Unicode White_Space, and the characters `quoted` escapes as \u{...}.
bool is_white_space(char32_t c);
bool is_printable(char32_t c);

}  // namespace play::options
