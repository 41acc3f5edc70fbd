// The GTK host: one GtkApplication per user on the session bus (a second start hands its
// arguments to the first and ends), GTK 3 windows holding a WebKitGTK 4.1 view that shows the
// embedded page from the app scheme, the page bridge `window.tovrinShell`, the window-state
// file, the opener and the desktop's link handler. The only product code that includes GTK or
// WebKit; the window probe (a test program, desktop/app/window_probe) includes and links GTK too.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace shell::gtk {

struct Options {
    std::string application_id;  // the bus name, e.g. "com.tovrin.launcher"
    bool developer_tools = false;
    // What the window reads the time from when its page's web process ends, to tell an end soon
    // after the last reload from a later one. The window probe moves its own by hand.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

using BuildApp = std::function<std::expected<std::unique_ptr<App>, std::string>(Host&)>;

// Runs the program and answers its exit status. A second start forwards its arguments to the
// running instance and answers 0 without building anything; while the running instance is
// closing, a second start waits for it to be gone and then starts as the first.
//
// Closing the window (or SIGINT, SIGTERM, an exit request) delivers the exit event on a thread
// of its own while the event loop keeps running, so the application keeps its name on the
// session bus until the frame has ended: no second window can open meanwhile. Then it gives the
// name back, also while a thread held in a drive that doesn't answer keeps the process from
// ending.
int run(int argc, char** argv, const Options& options, const BuildApp& build);

// The Exec value of a desktop entry that starts `program` with one URL, quoted by the Desktop
// Entry rules.
std::string desktop_exec_line(const std::string& program);

// The text of the desktop entry that makes `program` the handler of `scheme` links.
std::string link_handler_entry(const std::filesystem::path& program, std::string_view scheme);

// Writes that entry as "{application_id}-url-handler.desktop" among the user's applications and
// makes it the default handler of the scheme. Needs no display.
std::expected<void, std::string> register_link_handler(const std::string& application_id,
                                                       std::string_view scheme,
                                                       const std::filesystem::path& program);

}  // namespace shell::gtk
