// The downloads plugin's one-time start under callers that race for it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/downloads.h"
#include "app/launcher.h"
#include "launcher_fixture.h"

namespace tovrin_launcher_lib {
namespace {

using commands::downloads::Downloads;

TEST(ConcurrencyDownloadsPlugin, TwoFirstCallersStartOneQueueAndReadyThenDoesNothing) {
    DataHome home;
    Launcher l;
    ASSERT_TRUE(setup(*l.app));  // AppState, without the ready hooks
    auto& downloads = *l.app->state<Downloads>();
    auto start = [&] {
        auto queue = commands::downloads::manager(downloads, *l.app);
        return queue ? *queue : nullptr;
    };
    std::shared_ptr<download::DownloadQueue> first;
    std::shared_ptr<download::DownloadQueue> second;
    std::thread a([&] { first = start(); });
    std::thread b([&] { second = start(); });
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    commands::downloads::on_event(*l.app, shell::RunEvent::ready);
    EXPECT_EQ(downloads.started(), first);
}

}  // namespace
}  // namespace tovrin_launcher_lib
