// The cloud-save sync when the game's rules move its save folder (an update names another one):
// what was synced belongs to the old folder, so the new one is a folder this computer never
// synced. Missing or empty, it takes the cloud save; with files, it meets the cloud as a first
// sync does. Nothing empty is uploaded for the move, also for states stored before the synced
// folder was recorded.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::kind;
using test::SaveSyncTest;
using test::slots;
using test::slug;

api::CloudSaves moved_rules() {
    auto rules = test::rules();
    rules.platforms.at(std::string(test::platform)).root = "{home}/.my-game-2";
    return rules;
}

// The state file as the launcher wrote it before it recorded the synced folder.
void forget_synced_root(const Computer& pc) {
    const auto path = state_path(pc.engine.play_dir(), slug);
    auto state = json::parse(read_file(path));
    ASSERT_TRUE(state.has_value());
    ASSERT_NE(state->as_object().erase("syncedRoot"), 0U);
    write_file(path, json::write_value(*state, json::Style::pretty));
}

TEST_F(SaveSyncTest, AFolderTheRulesMoveIsOneThisComputerNeverSynced) {
    enum class Found { missing, empty, files };
    struct Case {
        std::string name;
        Found found;
        bool state_from_before;
    };
    const Case cases[] = {
        {"missing", Found::missing, false}, {"empty", Found::empty, false},
        {"files", Found::files, false},     {"missing-old", Found::missing, true},
        {"empty-old", Found::empty, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        (void)sync(pc.engine, client.get(), slug);
        write_file(pc.saves / "a.sav", "a of " + c.name);
        write_file(pc.saves / "b.sav", "b of " + c.name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        if (c.state_from_before) {
            forget_synced_root(pc);
        }
        const auto cloud = slots(*client);

        ASSERT_TRUE(record_rules(pc.engine, slug, moved_rules(), test::platform).has_value());
        const auto moved = pc.home / ".my-game-2";
        if (c.found != Found::missing) {
            fs::create_directories(moved);
        }
        if (c.found == Found::files) {
            write_file(moved / "a.sav", "made by the new version");
        }
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value()) << shown.error().message();
        EXPECT_EQ(shown->baseRevisionId, std::nullopt);
        EXPECT_EQ(shown->lastError, std::nullopt);

        if (c.found == Found::files) {
            EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
            EXPECT_EQ(slots(*client), cloud);
            continue;
        }
        // The push after the game's exit finds nothing to upload; the sync takes the cloud save.
        EXPECT_EQ(answer(push(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "downloaded");
        EXPECT_EQ(read_file(moved / "a.sav"), "a of " + c.name);
        EXPECT_EQ(read_file(moved / "b.sav"), "b of " + c.name);
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(slots(*client), cloud);
        write_file(moved / "c.sav", "played on " + c.name);
        EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    }
}

}  // namespace
}  // namespace saves::sync
