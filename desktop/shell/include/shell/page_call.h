// A command call as the page's bridge posts it: one JSON text {"token", "identifier", "args"}.
// The text is bounded before it is read, so a page cannot make the launcher decode (and hold)
// an argument of any size, and a text that does not read is refused with the reader's reason.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace shell {

// Far above any real call (the largest, a whole settings document, is a few KiB) and far
// below what would hold the window or the memory for long. The page's bridge refuses a larger
// call before posting it (bridge_script.cpp), with the same text; this bound stays for a call
// that comes any other way.
inline constexpr std::size_t max_page_call_bytes = 8 << 20;
// The refusal of a call above the bound: the call's size in bytes (UTF-8), then the bound.
inline constexpr std::string_view too_large_call_format =
    "command call is too large: {} bytes, at most {} are taken";

struct PageCall {
    std::string token;  // the bridge script's session token; tells the top frame's calls apart
    std::string identifier;
    json::Value args;
};

// The call, or the refusal the page receives: "command call is too large …" or
// "malformed command call: {the reader's text}".
std::expected<PageCall, std::string> read_page_call(std::string_view text);

}  // namespace shell
