// The subcommands of tovrin-inspect. Each takes the arguments after its name, prints its
// result, and returns the exit code: 0 ok, 1 the document was refused, 2 the command could not
// run (a usage error, or an input that could not be read; the reason goes to standard error).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace core {
class CoreError;
}

namespace inspect {

using Args = std::span<const std::string_view>;

int run_record(Args args);
int run_manifest(Args args);
int run_update(Args args);
int run_path(Args args);
int run_version(Args args);
int run_sign(Args args);
// Reads a settings document as the settings store does.
int run_settings(Args args);
// Cloud saves: patterns, save roots, listings, archives and keep-both slot names.
int run_glob(Args args);
int run_save_root(Args args);
int run_saves_list(Args args);
int run_saves_pack(Args args);
int run_saves_unpack(Args args);
int run_keep_both_slot(Args args);
// Launch options: the extra-arguments split and the checks of a LaunchOptions document.
int run_split_args(Args args);
int run_launch_options(Args args);

// Reads a whole file, or standard input for "-", or says why it cannot ("cannot read FILE:
// Is a directory (os error 21)"). Inputs are bounded by the largest document the launcher reads.
std::expected<std::string, std::string> read_input(std::string_view path);

// Prints "tovrin-inspect: " and `why` on standard error; gives the exit code 2.
int cannot_run(std::string_view why);

// Prints the refusal as {"code","message"} on standard output; gives the exit code 1.
int refused(const core::CoreError& error);

}  // namespace inspect
