// The downloads plugin's one-time start under callers that race for it, and against the exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/downloads.h"
#include "app/launcher.h"
#include "files/file_lock.h"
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

// A command that starts the queue as the exit comes, or after it, leaves no queue holding the
// lock: the next start of the launcher takes it at once, whatever this process still does.
TEST(ConcurrencyDownloadsPlugin, AStartRacingTheExitLeavesTheQueueFree) {
    for (int round = 0; round < 20; ++round) {
        DataHome home;
        Launcher l;
        ASSERT_TRUE(setup(*l.app));
        auto& downloads = *l.app->state<Downloads>();
        std::thread command([&] { (void)commands::downloads::manager(downloads, *l.app); });
        commands::downloads::on_event(*l.app, shell::RunEvent::exit);
        command.join();
        EXPECT_FALSE(commands::downloads::manager(downloads, *l.app) && !downloads.started())
            << "round " << round;
        // Made when no queue started at all, so that only a lock still held refuses.
        std::filesystem::create_directories(home.app_dir() / "downloads");
        auto next = fsutil::FileLock::acquire(home.app_dir() / "downloads" / "queue.lock",
                                              std::chrono::milliseconds(0));
        EXPECT_TRUE(next) << "round " << round << ": " << next.error().message();
    }
}

}  // namespace
}  // namespace tovrin_launcher_lib
