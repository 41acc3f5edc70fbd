// Second starts and deep links: a second start brings `main` to the front and passes every
// "tovrin-launcher" link among its arguments to the page as "deep-link:open"; links the
// deep-link service announces are passed on the same way, in their parsed form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace tovrin_launcher_lib {

inline constexpr std::string_view deep_link_scheme = "tovrin-launcher";

// The program the desktop starts for a link while the launcher is closed: the AppImage file when
// this program runs from one (its mount is gone once the launcher exits), else this program;
// empty when neither can be found.
std::filesystem::path link_handler_program();

void on_second_instance(shell::App& app, std::vector<std::string> argv, std::string working_dir);
void on_open_url(shell::App& app, std::string_view payload_json);
void focus_main_window(shell::App& app);
void forward_deep_links(shell::App& app, std::vector<std::string> argv);
void forward_open_urls(shell::App& app, std::vector<std::string> urls);

}  // namespace tovrin_launcher_lib
