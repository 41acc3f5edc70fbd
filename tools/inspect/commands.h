// The subcommands of tovrin-inspect. Each takes the arguments after its name, prints its
// result, and returns the exit code: 0 ok, 1 the document was refused, 2 a usage error.
#pragma once

#include <span>
#include <string_view>

namespace inspect {

using Args = std::span<const std::string_view>;

int run_record(Args args);
int run_manifest(Args args);
int run_update(Args args);
int run_path(Args args);
int run_version(Args args);
int run_sign(Args args);
// Reads a settings document as the settings store does (in builds with the local records).
int run_settings(Args args);

// Reads a whole file, or standard input for "-"; false with a message on failure.
bool read_input(std::string_view path, std::string& out, std::string& error);

}  // namespace inspect
