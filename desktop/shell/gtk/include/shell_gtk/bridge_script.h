// The script put into the top frame of every page at document start: `window.tovrinShell`, the
// page's side of the command and event bridge, and the two shapes that cross it: the call the
// script posts and the function the host calls with its answer.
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

// The body of the function that hands an answer to the page, for
// webkit_web_view_call_async_javascript_function with the arguments `key` (the token), `id` (a
// double) and `value` (the answer's JSON text). The page takes it only with its token, for a
// call it is waiting on.
const char* answer_function(bool ok);

}  // namespace shell::gtk
