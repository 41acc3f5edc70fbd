// For tests: the launcher over a FakeHost, with the user's data folder in a temporary folder.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "app/launcher.h"
#include "shell/fake_host.h"
#include "shell/test_call.h"
#include "testing/temp_dir.h"

namespace tovrin_launcher_lib {

// Points the user's data folder at a temporary one for the life of the object.
class DataHome {
  public:
    DataHome() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~DataHome() { ::unsetenv("XDG_DATA_HOME"); }
    std::filesystem::path app_dir() const { return dir_ / "com.tovrin.launcher"; }

  private:
    core::testing::TempDir dir_;
};

struct Launcher {
    shell::FakeHost host;
    std::unique_ptr<shell::App> app;

    explicit Launcher(offline::AccountOptions account = {}) {
        // The update check at ready goes to a closed loopback port, never to the real service;
        // set before the app's threads exist.
        ::setenv("TOVRIN_LAUNCHER_API", "http://127.0.0.1:1/api/v1", 0);
        auto built = builder(std::move(account)).build(build_app_context({}), host);
        app = std::move(*built);
    }
    // The payloads that reached page callback `handler`, in order.
    std::vector<std::string> payloads(std::uint32_t handler) const {
        std::vector<std::string> out;
        for (const auto& argument : page_events(handler)) {
            const auto at = argument.find(R"("payload":)");
            out.push_back(argument.substr(at + 10, argument.size() - at - 11));
        }
        return out;
    }
    std::vector<std::string> page_events(std::uint32_t handler) const {
        std::vector<std::string> out;
        for (const auto& call : host.page_calls()) {
            if (call.callback == handler) {
                out.push_back(call.argument);
            }
        }
        return out;
    }
    // Listens for `event` as the page would; events reach callback `handler`.
    void listen(std::string_view event, std::uint32_t handler) {
        ASSERT_TRUE(shell::call(*app, "plugin:event|listen",
                                "{\"event\":\"" + std::string(event) +
                                    "\",\"handler\":" + std::to_string(handler) + "}")
                        .ok);
    }
};

}  // namespace tovrin_launcher_lib
