// The play service's configuration as the play plugin makes it from the environment. Apart
// from the plugin's other tests: it needs the play cell's header and none of their fixture.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>

#include "app/play_cell.h"
#include "device/device.h"
#include "launcher_fixture.h"

namespace commands::play {
namespace {

TEST(PlayPlugin, ConfigurationHasTheProductsValues) {
    tovrin_launcher_lib::DataHome home;  // HOME in a temporary folder
    ::setenv("XDG_DOCUMENTS_DIR", "/srv/documents", 1);
    const ::play::PlayServiceConfig config = play_config();
    ::unsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_EQ(config.deviceName, offline::device_name());
    ASSERT_TRUE(config.dirs.has_value());
    EXPECT_EQ(config.dirs->home, home.app_dir().parent_path());
    EXPECT_EQ(config.dirs->documents, "/srv/documents");
    EXPECT_EQ(config.pollInterval, std::chrono::seconds(1));
    EXPECT_EQ(config.heartbeatInterval, std::chrono::seconds(30));
    EXPECT_EQ(config.runningGames, nullptr);

    ::unsetenv("HOME");
    EXPECT_EQ(play_config().dirs, std::nullopt);
}

}  // namespace
}  // namespace commands::play
