// The queue's start-up recovery of the library folders, on its own.
#include "queue/recovery.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What holds a recovery, as the queue does.
struct Holder {
    explicit Holder(FolderRecovery::Recover recover)
        : recovery(fsutil::Patience{}, std::move(recover)) {}
    FolderRecovery recovery;
};

// The folder's end lets go of the last owner of what holds the recovery, on the folder's own
// thread (a queue dropped without its close while its recovery went on): the thread finishes
// with nothing of the recovery freed under it (ASan sees a use after free otherwise).
TEST(FolderRecovery, AnEndThatLetsGoOfTheLastOwnerFinishesSafely) {
    const core::testing::TempDir temp;
    for (int round = 0; round < 5; ++round) {
        // The folder's recovery goes on until the test has let go of its own hold.
        auto let_go = std::make_shared<std::promise<void>>();
        auto holder = std::make_shared<Holder>(
            [held = let_go->get_future().share()](const fs::path&) { held.wait_for(30s); });
        auto last_owner = std::make_shared<std::shared_ptr<Holder>>(holder);
        const std::weak_ptr<Holder> watched = holder;
        holder->recovery.start({temp.path()},
                               [last_owner](const fs::path&, bool) { last_owner->reset(); });
        holder.reset();
        let_go->set_value();
        ASSERT_TRUE(core::testing::eventually([&] { return watched.expired(); }, 30s));
    }
}

}  // namespace
}  // namespace download
