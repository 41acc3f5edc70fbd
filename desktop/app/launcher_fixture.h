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
    DataHome();
    ~DataHome();
    std::filesystem::path app_dir() const { return dir_ / "com.tovrin.launcher"; }

  private:
    core::testing::TempDir dir_;
};

struct Launcher {
    shell::FakeHost host;
    std::unique_ptr<shell::App> app;

    explicit Launcher(offline::AccountOptions account = {});
    // The payloads that reached page callback `handler`, in order.
    std::vector<std::string> payloads(std::uint32_t handler) const;
    std::vector<std::string> page_events(std::uint32_t handler) const;
    // Listens for `event` as the page would; events reach callback `handler`.
    void listen(std::string_view event, std::uint32_t handler);
};

}  // namespace tovrin_launcher_lib
