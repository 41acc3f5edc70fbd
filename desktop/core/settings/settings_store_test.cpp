/*
 * Exercises the store against real files in temporary folders, comparing the record in memory with
 * the bytes or the record on disk after each update. The cases cover two threads writing at once,
 * a change that declines, a newer file, a folder that refuses writes, and a store that follows its
 * file. Failures are checked on both sides, since a refused update must leave file and memory as
 * they were.
 */
#include "settings/settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/fsutil.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace settings {
namespace {

// Each thread edits something the other leaves alone, so an update that started from a stale copy
// would show up as a missing key or an old limit. The limit must end at 40, and the keys
// gameOptions1 to gameOptions40 must all be there.
TEST(SettingsStore, ConcurrentWritersLoseNoChange) {
    core::testing::TempDir dir;
    SettingsStore store(dir / "settings.json", Settings{});
    constexpr int rounds = 40;
    {
        std::jthread limits([&] {
            for (int i = 1; i <= rounds; ++i) {
                ASSERT_TRUE(store.update([&](Settings& s) {
                    s.downloadLimitKib = static_cast<std::uint32_t>(i);
                    return true;
                }));
            }
        });
        std::jthread options([&] {
            for (int i = 1; i <= rounds; ++i) {
                ASSERT_TRUE(store.update([&](Settings& s) {
                    s.kept.insert_or_assign("gameOptions" + std::to_string(i), json::Value(i));
                    return true;
                }));
            }
        });
    }
    // Both jthreads have joined at the end of the block above, so no update is still running when
    // the record is compared with the file.
    const Settings in_memory = store.snapshot();
    EXPECT_EQ(in_memory.downloadLimitKib, std::optional<std::uint32_t>(rounds));
    EXPECT_EQ(in_memory.kept.size(), static_cast<std::size_t>(rounds));
    auto on_disk = parse(dir / "settings.json");
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(*on_disk, in_memory);
}

TEST(SettingsStore, UnchangedRecordIsNotWritten) {
    core::testing::TempDir dir;
    SettingsStore store(dir / "settings.json", Settings{});
    auto updated = store.update([](Settings&) { return false; });
    ASSERT_TRUE(updated.has_value());
    EXPECT_FALSE(updated->changed);
    // A change that returns false ends the update before the save, so the file is not even
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(SettingsStore, NewerFileIsNeverOverwritten) {
    core::testing::TempDir dir;
    const std::string newer = R"({"schemaVersion":2,"theme":"dark"})";
    ASSERT_TRUE(fsutil::write_atomic(dir / "settings.json", newer));
    SettingsStore store(dir / "settings.json", Settings{});
    auto updated = store.update([](Settings& s) {
        s.theme = Theme::light;
        return true;
    });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message(),
              "settings file is from a newer launcher (schema 2, this one knows 1)");
    EXPECT_EQ(*fsutil::read_bytes(dir / "settings.json", 1 << 20), newer);
    // The callback did set the light theme, but on its own copy; with the default keep_old that
    // copy is dropped.
    EXPECT_EQ(store.snapshot().theme, Theme::system);
}

TEST(SettingsStore, FailedSaveChangesNothing) {
    core::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0555);  // no one but the superuser may write, and the store isn't
    const std::string outcome = core::testing::as_unprivileged_user([&] {
        SettingsStore store(dir / "settings.json", Settings{});
        auto updated = store.update([](Settings& s) {
            s.closeToTray = true;
            return true;
        });
        const std::string answer = updated ? "saved" : updated.error().message();
        return answer + (store.snapshot().closeToTray ? "; changed" : "; unchanged");
    });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(outcome, "settings file: Permission denied (os error 13); unchanged");
}

// A driver's store: the file edited by hand between two asks is what the second one gets, and an
// update keeps the hand's change beside its own.
TEST(SettingsStore, FollowingStoreStartsFromTheFileAsItIsNow) {
    core::testing::TempDir dir;
    const auto file = dir / "settings.json";
    const auto store = SettingsStore::following_file(file);
    EXPECT_EQ(store->snapshot(), Settings{});
    ASSERT_TRUE(fsutil::write_atomic(file, R"({"schemaVersion":1,"closeToTray":true})"));
    EXPECT_TRUE(store->snapshot().closeToTray);

    // This text has no closeToTray, while the snapshot above left it true in memory. Finding it
    // false at the end proves that the update read the file again.
    ASSERT_TRUE(fsutil::write_atomic(file, R"({"schemaVersion":1,"theme":"dark"})"));
    ASSERT_TRUE(store->update([](Settings& s) {
        s.downloadConnections = 2;
        return true;
    }));
    auto on_disk = parse(file);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->theme, Theme::dark);
    EXPECT_EQ(on_disk->downloadConnections, 2u);
    EXPECT_FALSE(on_disk->closeToTray);
}

}  // namespace
}  // namespace settings
