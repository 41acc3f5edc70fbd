// Helpers shared by the contract tests: reading test data, signing with the build's
// development keys, and a small valid build manifest to vary.
#pragma once

#include <string>
#include <string_view>

#include "contracts/envelope.h"
#include "json/value.h"

namespace contracts::testing {

std::string read_testdata(std::string_view relative);

// Parses JSON text that the test itself wrote; fails the test when it does not parse.
json::Value parse_or_fail(std::string_view text);

// An envelope over the payload text, signed with the development key of `key_purpose`.
Envelope signed_envelope(EnvelopePurpose key_purpose, std::string_view kid,
                         std::string_view purpose, std::string_view payload);

// A valid payload: one executable file "game" of 5 bytes in one chunk, launched without
// arguments, on linux-x64.
std::string small_manifest_text();

// A 64-digit digest text made of one repeated hex digit.
std::string digest(char digit);

}  // namespace contracts::testing
