// unicode: the two Unicode operations the contracts need — the Normalization Form C check of
// path rules and the full upper-case mapping of the manifest's collision rules — over
// generated tables of Unicode 17.0, with ASCII fast paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/utf8.h"

namespace unicode {

// The Unicode version of the tables.
std::string_view data_version();

// Strict UTF-8 decoding and encoding, shared with the JSON layer.
using json::append_utf8;
using json::decode_utf8;

// True when the text is valid UTF-8 and equals its own Normalization Form C.
bool is_nfc(std::string_view text);
// The NFC form of valid UTF-8 text; nothing for invalid UTF-8.
std::optional<std::string> to_nfc(std::string_view text);

// Every character replaced by its full upper-case mapping, without context or language
// (ß becomes SS, σ and ς become Σ). Bytes that are not valid UTF-8 are kept as they are.
std::string to_upper_full(std::string_view text);

}  // namespace unicode
