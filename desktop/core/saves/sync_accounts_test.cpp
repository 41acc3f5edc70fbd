// The cloud-save sync when two accounts play on one computer: the save folder is the game's and
// shared by whoever plays as this system user, but a sync record is one account's. Another
// account meets the folder as one it never synced, so its first sync uploads it as its save or
// meets its own cloud save as a conflict; the first account then meets what the other played
// as a conflict, never as an upload over its head. No account's upload goes under another's
// token, and a state from before accounts were recorded is taken by whichever syncs next.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "saves/conflicts.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"

namespace saves::sync {
namespace {

using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::files_below;
using test::kind;
using test::slots;
using test::slug;

class SaveAccountsTest : public test::SaveSyncTest {
  protected:
    void SetUp() override {
        SaveSyncTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        bob = server->client("refserver-token-bob");
        ASSERT_NE(bob, nullptr);
        ASSERT_TRUE(bob->claim(slug).has_value());
        alice_id = saves::testing::RefServer::account_of(*client);
        bob_id = saves::testing::RefServer::account_of(*bob);
        ASSERT_TRUE(alice_id && bob_id && alice_id != bob_id);
    }

    // Makes `files` the head of `who`'s slot, as an upload from `device`, another computer.
    std::string head_of(std::string_view who, std::string_view device,
                        const std::vector<UnpackedFile>& files) {
        core::testing::TempDir other;
        for (const auto& f : files) {
            write_file(other / f.name, f.data);
        }
        const auto archive = pack(*fingerprint(other.path(), {}, {}));
        return server->control(net::Method::post, "/saves",
                               fmt::format(R"({{"account":"{}","game":"my-game",)"
                                           R"("deviceName":"{}","archiveBase64":"{}"}})",
                                           who, device, base64(*archive)));
    }
    // Makes `files` the head of bob's slot, as his upload from his own computer.
    std::string bob_head(const std::vector<UnpackedFile>& files) {
        return head_of("bob", "Bob's PC", files);
    }

    void second_account_then_first(bool bob_has_a_cloud_save);

    // How bob, signed in after an older launcher synced alice's save, meets the folder.
    enum class Met { played_offline_no_cloud_save, played_later_no_cloud_save, own_cloud_save };
    void older_state_then_second_account(Met met);

    std::shared_ptr<api::ApiClient> bob;
    AccountId alice_id;
    AccountId bob_id;
};

// Alice syncs, then bob signs in on the same computer and plays; then alice again.
void SaveAccountsTest::second_account_then_first(bool bob_has_a_cloud_save) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "alice's progress");
    ASSERT_EQ(answer(sync(pc.engine, client.get(), slug, alice_id)), "uploaded");
    const auto alice_cloud = slots(*client);
    if (bob_has_a_cloud_save) {
        bob_head({{"a.sav", "bob's progress"}});
    }

    // Bob signs in: the folder is one he never synced here.
    const auto shown = status(pc.engine, slug, bob_id);
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    EXPECT_EQ(shown->baseRevisionId, std::nullopt);
    EXPECT_TRUE(shown->localChanged);
    const auto first = sync(pc.engine, bob.get(), slug, bob_id);
    if (bob_has_a_cloud_save) {
        // His own cloud save meets the folder; he keeps it.
        ASSERT_EQ(answer(first), "conflict");
        EXPECT_EQ(std::get<ipc::SyncConflict>(*first).conflict.cloud.deviceName, "Bob's PC");
        ASSERT_EQ(answer(resolve(pc.engine, *bob, slug, ConflictResolution::keep_cloud, bob_id)),
                  "downloaded");
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "bob's progress");
    } else {
        // The folder is uploaded as his first save, building on nothing.
        ASSERT_EQ(answer(first), "uploaded");
        EXPECT_EQ(bob->save_slots(slug)->slots.at(0).head->parentId, std::nullopt);
    }
    write_file(pc.saves / "a.sav", "bob played");
    EXPECT_EQ(answer(push(pc.engine, bob.get(), slug, GameRuns::no, bob_id)), "uploaded");
    EXPECT_EQ(answer(sync(pc.engine, bob.get(), slug, bob_id)), "up-to-date");
    EXPECT_EQ(slots(*client), alice_cloud);

    // Alice signs in again: what bob played is no progress of hers to upload.
    const auto back = sync(pc.engine, client.get(), slug, alice_id);
    ASSERT_EQ(answer(back), "conflict");
    EXPECT_EQ(answer(push(pc.engine, client.get(), slug, GameRuns::no, alice_id)), "conflict");
    EXPECT_EQ(slots(*client), alice_cloud);
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "bob played");
    // Keeping both puts her cloud save back and keeps the folder in a slot of her own.
    const auto both = resolve(pc.engine, *client, slug, ConflictResolution::keep_both, alice_id);
    ASSERT_EQ(answer(both), "kept-both");
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "alice's progress");
    EXPECT_NE(slots(*client), alice_cloud);
    EXPECT_EQ(answer(sync(pc.engine, client.get(), slug, alice_id)), "up-to-date");
}

TEST_F(SaveAccountsTest, ASecondAccountUploadsTheFolderAsItsFirstSave) {
    second_account_then_first(false);
}

TEST_F(SaveAccountsTest, ASecondAccountMeetsItsOwnCloudSaveAsAConflict) {
    second_account_then_first(true);
}

// Alice's game exits after the player switched to bob (or she played offline and bob signed in):
// her changed files wait for her, neither the push after exit nor the background pass sends
// them under bob's token, and bob sees no upload of his waiting.
TEST_F(SaveAccountsTest, AnUploadWaitsForTheAccountItWasPlayedFor) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "alice's progress");
    ASSERT_EQ(answer(sync(pc.engine, client.get(), slug, alice_id)), "uploaded");
    const auto alice_cloud = slots(*client);
    const auto bob_cloud = slots(*bob);
    write_file(pc.saves / "a.sav", "alice played on");

    EXPECT_EQ(answer(push(pc.engine, bob.get(), slug, GameRuns::no, bob_id)), "queued");
    EXPECT_EQ(answer(push(pc.engine, bob.get(), slug, GameRuns::no, bob_id)), "queued");
    EXPECT_EQ(list_states(pc.engine, bob_id), std::vector<std::string>{});
    EXPECT_EQ(list_states(pc.engine, alice_id), std::vector<std::string>{"my-game"});
    const auto shown = status(pc.engine, slug, bob_id);
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    EXPECT_EQ(shown->queuedAt, std::nullopt);
    EXPECT_EQ(shown->lastError, std::nullopt);
    EXPECT_EQ(slots(*bob), bob_cloud);
    EXPECT_EQ(slots(*client), alice_cloud);

    // Back under alice, it goes on top of her own head.
    const auto head = client->save_slots(slug)->slots.at(0).head->id;
    EXPECT_EQ(answer(push(pc.engine, client.get(), slug, GameRuns::no, alice_id)), "uploaded");
    EXPECT_EQ(client->save_slots(slug)->slots.at(0).head->parentId, head);
    EXPECT_EQ(list_states(pc.engine, alice_id), std::vector<std::string>{});
}

// A state an older launcher wrote names no account: the next sync takes it as it stands (a
// change on top of it uploads, no first-sync conflict) and records whose it is from then on.
TEST_F(SaveAccountsTest, AStateWithoutAnAccountIsTakenByTheNextSync) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "alice's progress");
    ASSERT_EQ(answer(sync(pc.engine, client.get(), slug)), "uploaded");  // as an older launcher
    ASSERT_EQ(pc.stored().account, std::nullopt);

    write_file(pc.saves / "a.sav", "alice played on");
    EXPECT_EQ(answer(sync(pc.engine, client.get(), slug, alice_id)), "uploaded");
    EXPECT_EQ(pc.stored().account, alice_id);
    EXPECT_EQ(answer(sync(pc.engine, bob.get(), slug, bob_id)), "uploaded");
    EXPECT_EQ(pc.stored().account, bob_id);
}

// An older launcher wrote alice's state: it names nobody and keeps her base, so bob, signed in
// next, takes it as it stands. An upload on that base is refused (the server holds no such save
// of his) and leads on: the folder goes as his first save when he has none, or meets his own
// cloud save as a conflict whose choices work. Alice's cloud save stays as it was.
void SaveAccountsTest::older_state_then_second_account(Met met) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "alice's progress");
    ASSERT_EQ(answer(sync(pc.engine, client.get(), slug)), "uploaded");  // as an older launcher
    if (met != Met::played_later_no_cloud_save) {
        write_file(pc.saves / "a.sav", "alice played offline");
        ASSERT_EQ(answer(push(pc.engine, nullptr, slug, GameRuns::no)), "queued");
    }
    ASSERT_EQ(pc.stored().account, std::nullopt);
    ASSERT_TRUE(pc.stored().baseRevisionId.has_value());
    const auto alice_cloud = slots(*client);
    if (met == Met::own_cloud_save) {
        bob_head({{"a.sav", "bob's progress"}});
    }

    const auto first = sync(pc.engine, bob.get(), slug, bob_id);
    switch (met) {
        case Met::played_offline_no_cloud_save:
            ASSERT_EQ(answer(first), "uploaded");
            break;
        case Met::played_later_no_cloud_save:
            ASSERT_EQ(answer(first), "up-to-date");
            write_file(pc.saves / "a.sav", "bob played");
            ASSERT_EQ(answer(push(pc.engine, bob.get(), slug, GameRuns::no, bob_id)), "uploaded");
            break;
        case Met::own_cloud_save: {
            ASSERT_EQ(answer(first), "conflict");
            EXPECT_EQ(std::get<ipc::SyncConflict>(*first).conflict.cloud.deviceName, "Bob's PC");
            const auto both = resolve(pc.engine, *bob, slug, ConflictResolution::keep_both, bob_id);
            ASSERT_EQ(answer(both), "kept-both");
            EXPECT_EQ(read_file(pc.saves / "a.sav"), "bob's progress");
            EXPECT_EQ(bob->save_slots(slug)->slots.size(), 2U);
            break;
        }
    }
    if (met != Met::own_cloud_save) {
        const auto own = bob->save_slots(slug)->slots;
        ASSERT_EQ(own.size(), 1U);
        EXPECT_EQ(own.at(0).head->parentId, std::nullopt);
    }
    EXPECT_EQ(pc.stored().account, bob_id);
    write_file(pc.saves / "a.sav", "bob played on");
    EXPECT_EQ(answer(push(pc.engine, bob.get(), slug, GameRuns::no, bob_id)), "uploaded");
    EXPECT_EQ(answer(sync(pc.engine, bob.get(), slug, bob_id)), "up-to-date");
    EXPECT_EQ(slots(*client), alice_cloud);
}

TEST_F(SaveAccountsTest, AnOlderStateLetsTheNextAccountUploadWhatWasPlayedOffline) {
    older_state_then_second_account(Met::played_offline_no_cloud_save);
}

TEST_F(SaveAccountsTest, AnOlderStateLetsTheNextAccountUploadWhatItPlays) {
    older_state_then_second_account(Met::played_later_no_cloud_save);
}

TEST_F(SaveAccountsTest, AnOlderStateMeetsTheNextAccountsCloudSaveAsAConflict) {
    older_state_then_second_account(Met::own_cloud_save);
}

// An older launcher recorded alice's conflict: the state names nobody, and its cloud side is a
// revision of hers. Bob, signed in next, takes the state as it stands (his Play's sync names him
// in it and meets the conflict). A choice that would fetch the cloud side asks for it under his
// token and the server holds no such save of his: the conflict was never his. The choice changes
// nothing (no slot of his is made, no save file touched) and answers that there is no conflict;
// the conflict is forgotten, and his next sync meets the folder afresh.
struct OlderConflictRow {
    const char* name;
    ConflictResolution choice;
    bool bob_has_a_cloud_save;
    bool played_first;  // the sync before a launch met the conflict first
};

class SaveAccountsOlderConflictTest : public SaveAccountsTest,
                                      public ::testing::WithParamInterface<OlderConflictRow> {};

TEST_P(SaveAccountsOlderConflictTest, AnotherAccountsConflictIsForgottenUntouched) {
    const auto row = GetParam();
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "alice's progress");
    ASSERT_EQ(answer(sync(pc.engine, client.get(), slug)), "uploaded");  // as an older launcher
    write_file(pc.saves / "a.sav", "alice played here");
    head_of("alice", "Alice's laptop", {{"a.sav", "alice played there"}});
    ASSERT_EQ(answer(sync(pc.engine, client.get(), slug)), "conflict");
    const auto older = pc.stored();
    ASSERT_EQ(older.account, std::nullopt);
    ASSERT_TRUE(older.conflict.has_value());
    if (row.bob_has_a_cloud_save) {
        bob_head({{"a.sav", "bob's progress"}});
    }
    if (row.played_first) {
        ASSERT_EQ(answer(sync(pc.engine, bob.get(), slug, bob_id)), "conflict");
        ASSERT_EQ(pc.stored().account, bob_id);
    }
    const auto alice_cloud = slots(*client);
    const auto bob_cloud = slots(*bob);

    EXPECT_EQ(answer(resolve(pc.engine, *bob, slug, row.choice, bob_id)),
              "no-conflict: There is no save conflict to resolve for this game.");
    EXPECT_EQ(slots(*bob), bob_cloud);
    EXPECT_EQ(slots(*client), alice_cloud);
    EXPECT_EQ(files_below(pc.saves), (test::Files{{"a.sav", "alice played here"}}));
    const auto after = pc.stored();
    EXPECT_FALSE(after.conflict.has_value());
    EXPECT_EQ(after.slot, older.slot);
    EXPECT_EQ(after.rules, older.rules);
    const auto shown = status(pc.engine, slug, bob_id);
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    EXPECT_FALSE(shown->conflict.has_value());

    const auto next = sync(pc.engine, bob.get(), slug, bob_id);
    if (row.bob_has_a_cloud_save) {
        ASSERT_EQ(answer(next), "conflict");
        EXPECT_EQ(std::get<ipc::SyncConflict>(*next).conflict.cloud.deviceName, "Bob's PC");
    } else {
        ASSERT_EQ(answer(next), "uploaded");
        EXPECT_EQ(bob->save_slots(slug)->slots.at(0).head->parentId, std::nullopt);
    }
    EXPECT_EQ(slots(*client), alice_cloud);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, SaveAccountsOlderConflictTest,
    ::testing::Values(OlderConflictRow{"KeepCloudThenOwnCloudSave", ConflictResolution::keep_cloud,
                                       true, false},
                      OlderConflictRow{"PlayThenKeepBothThenFirstSave",
                                       ConflictResolution::keep_both, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Bob met a conflict on this computer; alice, signed in next, opens her conflict dialog for the
// game. The look is hers: bob's conflict is neither shown to her nor stored in any form, also
// when the files changed since it was met (a look re-records those as the conflict's local
// side), and bob still finds it. A conflict an older launcher recorded names nobody and is taken
// as it stands, as her Play's sync would take it; a look stores nothing for that.
struct LookRow {
    const char* name;
    bool recorded_for_bob;  // else by an older launcher, naming nobody
    bool played_since;      // the files changed after the conflict was met
};

class SaveAccountsLookTest : public SaveAccountsTest,
                             public ::testing::WithParamInterface<LookRow> {};

TEST_P(SaveAccountsLookTest, ALookShowsAndStoresOnlyTheLookersConflict) {
    const auto row = GetParam();
    const AccountId recorder = row.recorded_for_bob ? bob_id : AccountId{};
    const auto& recorder_client = row.recorded_for_bob ? bob : client;
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "progress");
    ASSERT_EQ(answer(sync(pc.engine, recorder_client.get(), slug, recorder)), "uploaded");
    write_file(pc.saves / "a.sav", "played here");
    head_of(row.recorded_for_bob ? "bob" : "alice", "Laptop", {{"a.sav", "played there"}});
    ASSERT_EQ(answer(sync(pc.engine, recorder_client.get(), slug, recorder)), "conflict");
    ASSERT_EQ(pc.stored().account, recorder);
    if (row.played_since) {
        write_file(pc.saves / "a.sav", "played on with cloud saves skipped");
    }
    const auto state_file = state_path(pc.engine.play_dir(), slug);
    const std::string stored_before = read_file(state_file);
    const auto not_running = [] { return GameRuns::no; };

    const auto alices = look_again(pc.engine, slug, not_running, alice_id);
    ASSERT_TRUE(alices.has_value()) << alices.error().message();
    EXPECT_EQ(alices->has_value(), !row.recorded_for_bob);
    EXPECT_EQ(read_file(state_file), stored_before);

    if (row.recorded_for_bob) {
        const auto bobs = look_again(pc.engine, slug, not_running, bob_id);
        ASSERT_TRUE(bobs.has_value()) << bobs.error().message();
        EXPECT_TRUE(bobs->has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, SaveAccountsLookTest,
                         ::testing::Values(LookRow{"BobsConflictAsMet", true, false},
                                           LookRow{"BobsConflictPlayedSince", true, true},
                                           LookRow{"AnOlderLaunchersConflict", false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace saves::sync
