// The script put into the top frame of every page at document start: `window.tovrinShell`, the
// page's side of the command and event bridge, and the two shapes that cross it: the call the
// script posts and the function the host calls with its answers and events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk {

// `token` (hex digits the host made) marks calls as coming from this script.
std::string bridge_script(std::string_view token);

// A call as the script posts it, "{token}:{id}:{call text}".
struct PostedCall {
    std::uint64_t id = 0;   // the page's number for the call, named again by its answer
    std::string_view text;  // the call itself, for the frame (shell/page_call.h)
};

// The call in a posted text, or none when the text is not this script's post (another token,
// no id): nothing on the page then waits for an answer.
std::optional<PostedCall> read_posted_call(std::string_view posted, std::string_view token);

// The body of the function that hands the page its answers and events, for
// webkit_web_view_call_async_javascript_function with the arguments `key` (the token), `heads`
// (each item's kind and number, comma-separated: "a12" an answer to call 12, "f12" a failure,
// "e3" an event for callback 3) and `values` (a dictionary of the items' JSON texts under "0",
// "1", ..., or a lone item's text itself). The same text every time. The page takes them only with
// its token, and an answer only for a call it is waiting on.
const char* receive_function();

}  // namespace shell::gtk
