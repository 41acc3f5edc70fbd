// The launcher fixture's members, compiled once for every test that starts the launcher.
#include "launcher_fixture.h"

#include <stdlib.h>

#include <utility>

namespace tovrin_launcher_lib {

DataHome::DataHome() {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
}

DataHome::~DataHome() {
    ::unsetenv("XDG_DATA_HOME");
}

Launcher::Launcher(offline::AccountOptions account) {
    // The update check at ready goes to a closed loopback port, never to the real service;
    // set before the app's threads exist.
    ::setenv("TOVRIN_LAUNCHER_API", "http://127.0.0.1:1/api/v1", 0);
    auto built = builder(std::move(account)).build(build_app_context({}), host);
    app = std::move(*built);
}

std::vector<std::string> Launcher::payloads(std::uint32_t handler) const {
    std::vector<std::string> out;
    for (const auto& argument : page_events(handler)) {
        const auto at = argument.find(R"("payload":)");
        out.push_back(argument.substr(at + 10, argument.size() - at - 11));
    }
    return out;
}

std::vector<std::string> Launcher::page_events(std::uint32_t handler) const {
    std::vector<std::string> out;
    for (const auto& call : host.page_calls()) {
        if (call.callback == handler) {
            out.push_back(call.argument);
        }
    }
    return out;
}

void Launcher::listen(std::string_view event, std::uint32_t handler) {
    ASSERT_TRUE(shell::call(*app, "plugin:event|listen",
                            "{\"event\":\"" + std::string(event) +
                                "\",\"target\":{\"kind\":\"Any\"},\"handler\":" +
                                std::to_string(handler) + "}")
                    .ok);
}

}  // namespace tovrin_launcher_lib
