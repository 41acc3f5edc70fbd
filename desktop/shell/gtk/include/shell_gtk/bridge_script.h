// The script put into the top frame of every page at document start: `window.tovrinShell`, the
// page's side of the command and event bridge, and the shapes that cross it: the call the
// script posts, its answer, and the function the host calls with events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk {

// `token` (hex digits the host made) marks calls as coming from this script.
std::string bridge_script(std::string_view token);

// The call in a posted text, "{token}:{call text}", or none when the text is not this script's
// post (another token): the call itself, for the frame (shell/page_call.h).
std::optional<std::string_view> read_posted_call(std::string_view posted, std::string_view token);

// What the reply of a post carries: `json` after the mark of an answer or of a failure. A reply
// is the one way back that needs no value of a script engine: WebKit's promise of the post
// rejects with it as an error's message, and the script reads the mark.
inline constexpr std::string_view answer_mark = "tovrin-answer:";
inline constexpr std::string_view failure_mark = "tovrin-failure:";
std::string answer_text(bool ok, std::string json);

// The body of the function that hands the page its events, for
// webkit_web_view_call_async_javascript_function with the arguments `key` (the token), `heads`
// (each event's callback, comma-separated) and `values` (a dictionary of the events' JSON texts
// under "0", "1", ..., or a lone event's text itself). The same text every time. The page takes
// them only with its token.
const char* receive_function();

}  // namespace shell::gtk
