// Second starts and deep links reaching the page, and the program the desktop starts for a
// "tovrin-launcher" link.
#include "app/deep_links.h"

#include "app/app_state.h"
#include "json/codec.h"
#include "net/url.h"
#include "update/install.h"

namespace tovrin_launcher_lib {
namespace {

void push(shell::App& app, std::string url) {
    // Before the setup step there is no AppState: nothing to push through.
    if (auto state = app.state<state::AppState>()) {
        state->events().emit(ipc::DeepLinkEvent{{}, std::move(url)});
    }
}

}  // namespace

std::filesystem::path link_handler_program() {
    namespace install = update::install;
    auto exe = install::running_executable();
    if (!exe) {
        return {};
    }
    if (auto appimage = install::running_appimage(*exe, install::current_environment())) {
        return std::move(*appimage);
    }
    return std::move(*exe);
}

void on_second_instance(shell::App& app, std::vector<std::string> argv, std::string) {
    focus_main_window(app);
    forward_deep_links(app, std::move(argv));
}

void focus_main_window(shell::App& app) {
    shell::Host& host = app.host();
    if (!host.has_window("main")) {
        return;
    }
    // Each request is made even when the one before it failed.
    (void)host.unminimize("main");
    (void)host.show("main");
    (void)host.focus("main");
}

void forward_deep_links(shell::App& app, std::vector<std::string> argv) {
    for (std::string& argument : argv) {
        auto url = net::parse_any_url(argument);
        if (!url || url->scheme != deep_link_scheme || !shell::is_acceptable_link(argument)) {
            continue;
        }
        push(app, std::move(argument));
    }
}

void on_open_url(shell::App& app, std::string_view payload_json) {
    auto urls = json::read<std::vector<std::string>>(payload_json);
    if (!urls) {
        return;
    }
    forward_open_urls(app, std::move(*urls));
}

void forward_open_urls(shell::App& app, std::vector<std::string> urls) {
    for (const std::string& text : urls) {
        auto url = net::parse_any_url(text);
        if (!url || url->scheme != deep_link_scheme || !shell::is_acceptable_link(url->href)) {
            continue;
        }
        push(app, std::move(url->href));
    }
}

}  // namespace tovrin_launcher_lib
