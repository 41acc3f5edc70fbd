// The script put into the top frame of every page at document start: `window.tovrinShell`, the
// page's side of the command and event bridge.
#pragma once

#include <string>
#include <string_view>

namespace shell::gtk {

// `token` (hex digits the host made) marks calls as coming from this script.
std::string bridge_script(std::string_view token);

}  // namespace shell::gtk
