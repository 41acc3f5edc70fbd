// The cloud-save sync with a save folder on a network share (bindfs, its daemon run a few
// milliseconds at a time, or stopped). A share that answers slowly is waited for however long
// the work takes; one that stops after the listing holds back only the sync of its own folder,
// for the bound, and what that sync left under way stops at its next step.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/fsutil.h"
#include "files/utf8.h"
#include "json/json.h"
#include "put_back.h"
#include "saves/conflicts.h"
#include "saves/failures.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/disk_image.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/locked_folder.h"
#include "testing/stuck_drive.h"
#include "zip_format.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::eventually;
using core::testing::read_file;
using core::testing::refuse_new_entries;
using core::testing::StuckDrive;
using core::testing::write_file;
using test::answer;
using test::kind;
using test::SaveSyncTest;
using test::slots;
using test::slug;

constexpr std::string_view slots_get = "GET /api/v1/games/{slug}/saves";

// A share that answers every touch, but only a few milliseconds at a time: each touch waits up
// to the period, which the bound of silence leaves room for.
constexpr auto awake = std::chrono::milliseconds(5);
constexpr auto period = std::chrono::milliseconds(300);
constexpr auto bound = std::chrono::seconds(3);

class StuckShareTest : public SaveSyncTest {
  protected:
    void SetUp() override {
        SaveSyncTest::SetUp();
        base = fs::canonical(dir.path());
        home = base / "home";
        saves = home / ".my-game";
        store = base / "store";
        play = base / "data" / "play";
    }

    SaveSync engine(std::chrono::milliseconds wait, std::stop_token exit = {}) const {
        return SaveSync(play, "share",
                        roots::SaveRootDirs{home, home / "Documents", roots::OsKind::linux},
                        std::make_shared<test::StepClock>(), std::move(exit), wait);
    }

    std::string not_answering() const {
        return "save-root-not-answering: " + base::fill(failures::root_not_answering.sentence,
                                                        {core::utf8_lossy(saves.native())});
    }

    // How many slot listings the server has begun.
    std::uint64_t listings_begun() {
        const auto stats = json::parse(server->control(net::Method::get, "/stats"));
        const json::Value* requests = stats ? stats->find("requests") : nullptr;
        const json::Value* count = requests ? requests->find(std::string(slots_get)) : nullptr;
        return count && count->is_number() ? count->as_u64() : 0;
    }

    fs::path base;
    fs::path home;
    fs::path saves;
    fs::path store;  // what the share shows at the save folder, as its server holds it
    fs::path play;   // the launcher's data for the saves

    // `count` save files "old {name}" on the share, in step with the cloud's head; then the
    // cloud's next save, the same names holding "new {name}", packed in reverse order, so that
    // only a listing of the files tells them apart from this computer's archive. Gives the
    // cloud's new revision.
    std::optional<json::Value> in_step_then_reversed(const SaveSync& share, int count,
                                                     std::string_view form) {
        const auto name_of = [&](int i) { return fmt::format(fmt::runtime(form), i); };
        std::vector<UnpackedFile> old;
        for (int i = 0; i < count; ++i) {
            write_file(store / name_of(i), "old " + name_of(i));
            old.push_back(UnpackedFile{name_of(i), "old " + name_of(i)});
        }
        cloud_head(old);
        if (answer(sync(share, client.get(), slug)) != "up-to-date") {
            return std::nullopt;
        }
        zip::Writer writer;
        for (int i = count - 1; i >= 0; --i) {
            const std::string name = name_of(i);
            if (!writer.start(name) || !writer.write(std::string_view("new " + name))) {
                return std::nullopt;
            }
        }
        auto archive = writer.finish();
        if (!archive) {
            return std::nullopt;
        }
        auto head = json::parse(cloud_archive(*archive));
        return head ? std::optional<json::Value>(*std::move(head)) : std::nullopt;
    }

    // A download of `count` files onto a share that stops right after the replace counted its
    // journal aside: the sync says nothing was changed and records the put-back. `stuck` is the
    // engine's, where the folder stays while the thread left in the share waits.
    void give_up_counting(int count, std::unique_ptr<StuckDrive>& drive,
                          std::shared_ptr<fsutil::StuckFolders>& stuck) {
        drive = std::make_unique<StuckDrive>(
            store, saves,
            StuckDrive::Faults{StuckDrive::Calls::one_at_a_time, {}, "journal.counted", {}});
        if (!drive->mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive->error());
        }
        const auto share = engine(std::chrono::milliseconds(1500));
        stuck = share.patience().stuck;
        ASSERT_TRUE(record_rules(share, slug, test::rules(), test::platform));
        ASSERT_TRUE(in_step_then_reversed(share, count, "slot{}.sav").has_value());
        auto syncing =
            std::async(std::launch::async, [&] { return sync(share, client.get(), slug); });
        EXPECT_TRUE(test::ends_within(syncing, *drive, std::chrono::seconds(30)));
        ASSERT_EQ(answer(syncing.get()), not_answering());
    }

    // The same, then the share answers, the thread left in it ends, and `drive` is the share
    // mounted anew without the stop.
    void given_up_then_back(int count, std::unique_ptr<StuckDrive>& drive) {
        std::shared_ptr<fsutil::StuckFolders> stuck;
        ASSERT_NO_FATAL_FAILURE(give_up_counting(count, drive, stuck));
        if (IsSkipped()) {
            return;
        }
        drive->resume();
        ASSERT_TRUE(eventually([&] { return !stuck->contains(saves); }));
        drive.reset();
        drive = std::make_unique<StuckDrive>(store, saves);
        ASSERT_TRUE(drive->mounted()) << drive->error();
    }

    // A computer of its own below `where`: its home with the save folder, and its data.
    void move_to(const fs::path& where) {
        home = where / "home";
        saves = home / ".my-game";
        store = where / "store";
        play = where / "data" / "play";
    }
};

// 400 save files on a share that answers a few milliseconds of every 0.3 s: the status lists
// them all, and a sync finds them up to date, where a bound on the whole listing took the share
// for one that doesn't answer.
TEST_F(StuckShareTest, ASaveFolderOnASlowShareIsListedAndSynced) {
    StuckDrive drive(store, saves);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    fs::create_directories(store / "slots");
    for (int i = 0; i < 400; ++i) {
        write_file(store / "slots" / fmt::format("slot{:03}.sav", i),
                   std::string(4096, 'a' + i % 26));
    }
    const auto share = engine(bound);
    ASSERT_TRUE(record_rules(share, slug, test::rules(), test::platform));
    ASSERT_EQ(answer(sync(share, client.get(), slug)), "uploaded");

    drive.slow(awake, period);
    const auto shown = status(share, slug);
    ASSERT_TRUE(shown.has_value()) << answer(shown.error());
    EXPECT_EQ(shown->lastErrorCode, std::nullopt) << shown->lastError.value_or("");
    EXPECT_EQ(shown->localFiles, 400u);
    EXPECT_FALSE(shown->localChanged);
    EXPECT_EQ(answer(sync(share, client.get(), slug)), "up-to-date");
}

// The share stops once the sync listed the folder, while the server holds its look at the cloud:
// the upload's read of the files gets no answer, and the sync ends after the bound with the
// sentence, nothing uploaded or recorded. Another game's sync, waiting for the sync lock
// meanwhile, goes on while the share is still stopped. With the share back, the upload goes.
TEST_F(StuckShareTest, AShareThatStopsAfterTheListingHoldsBackOnlyItsOwnSync) {
    StuckDrive drive(store, saves);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const auto held = std::chrono::seconds(3);
    const auto share = engine(std::chrono::seconds(2));
    const fs::path other_saves = home / ".other-game";
    ASSERT_TRUE(record_rules(share, slug, test::rules(), test::platform));
    ASSERT_TRUE(record_rules(share, test::other_slug, test::other_rules(), test::platform));
    fs::create_directories(other_saves);
    write_file(saves / "a.sav", "progress");
    write_file(other_saves / "b.sav", "other progress");
    ASSERT_EQ(answer(sync(share, client.get(), slug)), "uploaded");
    ASSERT_EQ(answer(sync(share, client.get(), test::other_slug)), "uploaded");
    write_file(saves / "a.sav", "more progress");
    write_file(other_saves / "b.sav", "more other progress");
    const auto cloud = slots(*client);
    const fs::path state_file = state_path(share.play_dir(), slug);
    const std::string state = read_file(state_file);

    fault(fmt::format(R"({{"match":{{"method":"GET","route":"/api/v1/games/{{slug}}/saves"}},)"
                      R"("times":1,"latencyMs":{}}})",
                      std::chrono::milliseconds(held).count()));
    const auto before = listings_begun();
    const auto started = std::chrono::steady_clock::now();
    auto mine = std::async(std::launch::async, [&] { return sync(share, client.get(), slug); });
    ASSERT_TRUE(eventually([&] { return listings_begun() > before; }));
    drive.stop();
    auto other =
        std::async(std::launch::async, [&] { return sync(share, client.get(), test::other_slug); });

    EXPECT_TRUE(test::ends_within(mine, drive, std::chrono::seconds(40)))
        << "the sync waited for the share that stopped";
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(test::ends_within(other, drive, std::chrono::seconds(10)))
        << "the other game's sync waited behind the share that stopped";
    // The server's hold, then the bound of silence, with a margin.
    EXPECT_LT(took, held + std::chrono::seconds(2) + std::chrono::seconds(5));
    EXPECT_EQ(answer(mine.get()), not_answering());
    EXPECT_EQ(answer(other.get()), "uploaded");
    EXPECT_EQ(slots(*client), cloud);
    EXPECT_EQ(read_file(state_file), state);

    drive.resume();
    EXPECT_EQ(test::answer_once_answering(share, *client), "uploaded");
}

// A replace of the save files whose share stops once the old files began to move aside: given
// up on after the bound, it stops at its next step when the share answers again and leaves its
// journal, as a kill would; until then the folder counts as stuck. The next listing puts the
// old files back.
TEST_F(StuckShareTest, AReplaceGivenUpOnStopsAndLeavesItsJournal) {
    const fs::path share_at = base / "share";
    // The share stops itself once the first old file is set aside, however loaded the machine.
    StuckDrive drive(store, share_at,
                     StuckDrive::Faults{StuckDrive::Calls::one_at_a_time, {}, "slot00.sav"});
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const fs::path root = share_at / "saves";
    std::vector<UnpackedFile> files;
    fs::create_directories(store / "saves");
    for (int i = 0; i < 60; ++i) {
        const std::string name = fmt::format("slot{:02}.sav", i);
        write_file(store / "saves" / name, "old " + name);
        files.push_back(UnpackedFile{name, "new " + name});
    }
    const auto listed = fingerprint(root, {}, {});
    ASSERT_TRUE(listed.has_value());
    const fs::path staging = store / staging_folder(root).lexically_relative(share_at);
    const auto stuck = std::make_shared<fsutil::StuckFolders>();
    const fsutil::Patience patience{std::chrono::seconds(1), {}, stuck};

    auto replaced = std::async(std::launch::async, [&] {
        return fsutil::answer_within(
            patience, root, [listed = *listed, files] { return replace_files(listed, files); });
    });
    EXPECT_TRUE(test::ends_within(replaced, drive, std::chrono::seconds(20)));
    const auto given_up = replaced.get();
    ASSERT_FALSE(given_up.has_value());
    EXPECT_TRUE(stuck->contains(root));
    EXPECT_TRUE(fs::exists(staging / "journal.json"));
    EXPECT_TRUE(fs::exists(staging / "old" / "slot00.sav")) << "stopped elsewhere than asked";
    ASSERT_TRUE(eventually([&] { return drive.stopped(); }, std::chrono::seconds(30)));

    drive.resume();
    ASSERT_TRUE(eventually([&] { return !stuck->contains(root); }))
        << "the replace given up on did not end once the share answered";
    EXPECT_TRUE(fs::exists(staging / "journal.json"));
    const auto again = list_root(SaveRoots{root, {}, {}}, {std::chrono::seconds(30), {}, nullptr});
    ASSERT_TRUE(again.has_value()) << answer(again.error());
    EXPECT_EQ(again->fingerprint, listed->fingerprint);
    EXPECT_FALSE(fs::exists(staging));
}

// One save file of many megabytes, downloaded onto a share that takes it slowly: one that takes
// data only in bursts (its daemon writes 1 MiB of every 250 ms), and one whose every write
// request is answered late. Either takes the whole file longer than the bound of silence, but
// answers each block of it well within. The daemon paces itself, so a loaded machine only makes
// the share slower.
TEST_F(StuckShareTest, OneLargeSaveFileDownloadsOntoASlowShare) {
    struct Case {
        std::string name;
        std::size_t megabytes;
        StuckDrive::Faults faults;
    };
    const Case cases[] = {
        {"bursts",
         12,
         {StuckDrive::Calls::one_at_a_time,
          {},
          {},
          {},
          std::size_t{1} << 20,
          std::chrono::milliseconds(250)}},
        {"late-writes",
         8,
         {StuckDrive::Calls::one_at_a_time, std::chrono::microseconds(1500), {}, {}, 0, {}}},
    };
    const auto silence = std::chrono::milliseconds(1500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        move_to(base / c.name);
        StuckDrive drive(store, saves, c.faults);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        const auto share = engine(silence);
        ASSERT_TRUE(record_rules(share, slug, test::rules(), test::platform));
        const std::string save(c.megabytes << 20, c.name[0]);
        const auto head = json::parse(cloud_head({{"slot.sav", save}}));
        ASSERT_TRUE(head.has_value());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(answer(sync(share, client.get(), slug)), "downloaded");
        if (c.faults.burst_bytes > 0) {
            // The case itself, which the daemon's pace makes sure of: the file took longer than
            // the bound.
            EXPECT_GT(std::chrono::steady_clock::now() - started, silence);
        }
        EXPECT_TRUE(fsutil::read_bytes(store / "slot.sav", save.size()) == save);
        EXPECT_EQ(load_state(share, slug).baseRevisionId, head->find("id")->as_string());
    }
}

// The exit while a download replaces the save files on a share: one that answers is finished,
// every new file in place and recorded, not left half done for the next start; only a share
// that goes silent stops it, after the bound, and the old files come back at the next listing.
TEST_F(StuckShareTest, TheExitFinishesAReplaceWhoseShareAnswers) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "answers");
        move_to(base / (silent ? "silent" : "answers"));
        // A silent share stops by itself as the replace begins to move files (its journal
        // landed), however fast the machine.
        StuckDrive drive(store, saves,
                         {StuckDrive::Calls::one_at_a_time, std::chrono::microseconds(1500),
                          silent ? "journal.json" : ""});
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        std::stop_source exit;
        const auto share = engine(std::chrono::milliseconds(1500), exit.get_token());
        ASSERT_TRUE(record_rules(share, slug, test::rules(), test::platform));
        std::vector<UnpackedFile> old;
        std::vector<UnpackedFile> cloud;
        for (int i = 0; i < 4; ++i) {
            const std::string name = fmt::format("slot{}.sav", i);
            write_file(store / name, "old " + name);
            old.push_back(UnpackedFile{name, "old " + name});
            cloud.push_back(UnpackedFile{name, std::string(std::size_t{2} << 20, 'a' + i)});
        }
        cloud_head(old);
        ASSERT_EQ(answer(sync(share, client.get(), slug)), "up-to-date");
        const auto state = load_state(share, slug);
        cloud_head(cloud);

        auto syncing =
            std::async(std::launch::async, [&] { return sync(share, client.get(), slug); });
        const fs::path staged = store / ".tovrin-replace" / "new";
        ASSERT_TRUE(eventually([&] { return fs::exists(staged) && !fs::is_empty(staged); },
                               std::chrono::seconds(30)))
            << "the replace never began to write the new files";
        if (silent) {
            ASSERT_TRUE(
                eventually([&] { return fs::exists(store / ".tovrin-replace" / "journal.json"); },
                           std::chrono::seconds(30)));
            ASSERT_TRUE(eventually([] { return StuckDrive::holds(::getpid()); }));
        }
        const auto asked = std::chrono::steady_clock::now();
        exit.request_stop();
        EXPECT_TRUE(test::ends_within(syncing, drive, std::chrono::seconds(30)));
        const auto result = syncing.get();
        drive.resume();
        if (silent) {
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
            EXPECT_EQ(answer(result), not_answering());
            EXPECT_EQ(load_state(share, slug), state);
            ASSERT_TRUE(eventually([&] { return !share.patience().stuck->contains(saves); }))
                << "the replace given up on did not end once the share answered";
            const auto again =
                list_root(SaveRoots{saves, {}, {}}, {std::chrono::seconds(30), {}, nullptr});
            ASSERT_TRUE(again.has_value()) << answer(again.error());
            EXPECT_EQ(read_file(saves / "slot0.sav"), "old slot0.sav");
        } else {
            EXPECT_EQ(answer(result), "downloaded");
            for (const auto& file : cloud) {
                EXPECT_TRUE(fsutil::read_bytes(store / file.name, file.data.size()) == file.data)
                    << file.name;
            }
            EXPECT_NE(load_state(share, slug).baseRevisionId, state.baseRevisionId);
        }
        EXPECT_FALSE(fs::exists(store / ".tovrin-replace"));
    }
}

// A download whose share stops once its new files count, while the replace clears its staging
// folder: the answer says the files were replaced, and the download is recorded, so the next sync
// doesn't take them for this computer's change (a conflict between identical files, when another
// writer packed the cloud's archive in another order).
TEST_F(StuckShareTest, ADownloadWhoseShareStopsOnceItsFilesCountIsRecorded) {
    StuckDrive drive(store, saves);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const auto share = engine(std::chrono::milliseconds(1500));
    ASSERT_TRUE(record_rules(share, slug, test::rules(), test::platform));
    constexpr int count = 30;
    const auto head = in_step_then_reversed(share, count, "slot{:02}.sav");
    ASSERT_TRUE(head.has_value());

    drive.bursts(std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    auto syncing = std::async(std::launch::async, [&] { return sync(share, client.get(), slug); });
    const fs::path staging = store / ".tovrin-replace";
    ASSERT_TRUE(
        eventually([&] { return fs::exists(staging / "journal.json"); }, std::chrono::seconds(60)))
        << "the replace never wrote its journal";
    // The journal gone and the old files being removed: the new files count.
    const auto clearing = [&] {
        std::error_code ec;
        std::size_t old = 0;
        for (fs::directory_iterator it(staging / "old", ec), end; !ec && it != end;
             it.increment(ec)) {
            ++old;
        }
        return !ec && !fs::exists(staging / "journal.json") && old < count;
    };
    ASSERT_TRUE(eventually(clearing, std::chrono::seconds(60)))
        << "the replace never cleared its staging folder";
    drive.stop();
    EXPECT_TRUE(test::ends_within(syncing, drive, std::chrono::seconds(30)));
    EXPECT_EQ(answer(syncing.get()),
              "save-root-not-answering: " +
                  base::fill(failures::replaced_not_answering.sentence, {saves.string()}));
    EXPECT_EQ(load_state(share, slug).baseRevisionId, head->find("id")->as_string());

    drive.resume();
    EXPECT_EQ(test::answer_once_answering(share, *client), "up-to-date");
    EXPECT_EQ(read_file(saves / "slot00.sav"), "new slot00.sav");
    EXPECT_FALSE(fs::exists(staging));
}

// A download whose share stops right after the replace counted its journal aside, before that
// step answers: the sync says nothing was changed, and that stays true at the next start, both
// when the process that said so never runs again (here the share's daemon dies, so the thread
// left in the drive gets no answer it could put the journal back from) and when that thread
// wakes as the next start begins. While the share is not mounted, the next start's sync waits
// for it: nothing is uploaded, and nothing made at its bare mount point. With the share back,
// the old files are there before the next sync lists anything, as the answer said, and it
// downloads the cloud's save instead of showing a conflict between the same files. The same
// with a save folder whose path is no UTF-8 (a home folder named in another encoding).
TEST_F(StuckShareTest, NothingWasChangedStaysTrueAtTheNextStart) {
    const struct {
        const char* name;
        std::string folder;
        bool wakes;
    } cases[] = {
        {"its process is gone", "gone", false},
        {"its thread wakes", "wakes", true},
        {"its process is gone, the path no UTF-8", "gone-\xff\xfe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool wakes = c.wakes;
        move_to(base / c.folder);
        constexpr int count = 4;
        std::unique_ptr<StuckDrive> drive;
        std::shared_ptr<fsutil::StuckFolders> stuck;
        ASSERT_NO_FATAL_FAILURE(give_up_counting(count, drive, stuck));
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(fs::exists(store / ".tovrin-replace" / "journal.counted"));
        const auto cloud = slots(*client);
        const auto next = engine(std::chrono::milliseconds(1500));
        if (wakes) {
            drive->resume();
        } else {
            drive->kill();
            ASSERT_TRUE(eventually([&] { return !stuck->contains(saves); }))
                << "the replace given up on did not end once its share was gone";
            const auto away = sync(next, client.get(), slug);
            ASSERT_FALSE(away.has_value());
            EXPECT_EQ(away.error().code(), "save-root-missing") << answer(away);
            EXPECT_TRUE(fs::is_empty(saves));
            EXPECT_EQ(slots(*client), cloud);
            drive.reset();
            drive = std::make_unique<StuckDrive>(store, saves);
            ASSERT_TRUE(drive->mounted()) << drive->error();
        }
        ASSERT_TRUE(eventually([&] { return !stuck->contains(saves); }))
            << "the replace given up on did not end once its share answered";
        // The listing a sync makes puts it back first.
        const auto listed = list_root(SaveRoots{saves, {}, {}}, next.patience(), next.play_dir());
        ASSERT_TRUE(listed.has_value()) << answer(listed.error());
        for (int i = 0; i < count; ++i) {
            const std::string name = fmt::format("slot{}.sav", i);
            EXPECT_EQ(read_file(store / name), "old " + name);
        }
        if (wakes) {
            // The share without its stop, for the download.
            drive.reset();
            drive = std::make_unique<StuckDrive>(store, saves);
            ASSERT_TRUE(drive->mounted()) << drive->error();
        }
        EXPECT_EQ(answer(sync(next, client.get(), slug)), "downloaded");
        EXPECT_EQ(read_file(store / "slot0.sav"), "new slot0.sav");
        EXPECT_FALSE(fs::exists(store / ".tovrin-replace"));
    }
}

// A download given up right after its journal was counted aside, its share then back and the
// put-back still waiting when the player plays with cloud saves skipped and the game saves over
// the cloud's new file: by rewriting it in place, or by writing a new file and renaming it over.
// A status shows the folder and moves nothing; the next sync puts back only what the replace
// left as it left it: the player's save stays, the other old files come back, and the cloud's
// save meets the player's as a conflict that keeps both. Later syncs go on.
TEST_F(StuckShareTest, ASaveMadeAfterAGiveUpSurvivesThePutBack) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& file)> save;
    };
    const std::string progress = "the player's progress";
    const Case cases[] = {
        {"rewritten in place",
         [&](const fs::path& file) {
             std::ofstream out(file, std::ios::binary | std::ios::trunc);
             out << progress;
         }},
        {"renamed over",
         [&](const fs::path& file) {
             write_file(fs::path(file) += ".tmp", progress);
             fs::rename(fs::path(file) += ".tmp", file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        move_to(base / c.name.substr(0, c.name.find(' ')));
        std::unique_ptr<StuckDrive> drive;
        ASSERT_NO_FATAL_FAILURE(given_up_then_back(4, drive));
        if (IsSkipped()) {
            return;
        }
        c.save(saves / "slot0.sav");
        const auto played = test::files_below(store);

        const auto next = engine(std::chrono::milliseconds(1500));
        const auto shown = status(next, slug);
        EXPECT_TRUE(shown.has_value()) << answer(shown.error());
        EXPECT_EQ(test::files_below(store), played) << "the status moved files";
        EXPECT_EQ(answer(sync(next, client.get(), slug)), "conflict");
        EXPECT_EQ(read_file(store / "slot0.sav"), progress);
        for (int i = 1; i < 4; ++i) {
            const std::string name = fmt::format("slot{}.sav", i);
            EXPECT_EQ(read_file(store / name), "old " + name);
        }
        EXPECT_FALSE(fs::exists(store / ".tovrin-replace"));
        EXPECT_EQ(answer(sync(next, client.get(), slug)), "conflict");
    }
}

// The same give-up while the game runs (launched with cloud saves skipped) and an upload waits:
// the push of the waiting upload moves nothing under the game and says why; once the game is
// closed the put-back goes on.
TEST_F(StuckShareTest, NothingIsPutBackUnderARunningGame) {
    std::unique_ptr<StuckDrive> drive;
    ASSERT_NO_FATAL_FAILURE(given_up_then_back(2, drive));
    if (IsSkipped()) {
        return;
    }
    const auto next = engine(std::chrono::milliseconds(1500));
    const auto before = test::files_below(store);
    EXPECT_EQ(kind(push(next, client.get(), slug, GameRuns::yes)), "error save-put-back-waiting");
    EXPECT_EQ(test::files_below(store), before);
    EXPECT_TRUE(fs::exists(detail::put_back_path(play, saves)));

    EXPECT_EQ(answer(push(next, client.get(), slug, GameRuns::no)), "up-to-date");
    EXPECT_EQ(read_file(store / "slot0.sav"), "old slot0.sav");
    EXPECT_FALSE(fs::exists(store / ".tovrin-replace"));
    EXPECT_FALSE(fs::exists(detail::put_back_path(play, saves)));
}

// The same give-up, then the share gone for good: its mount point bare and empty, or an empty
// new drive mounted there. Keeping the cloud save is the player's way on, which the sentence
// names: it downloads into the folder as it stands, and the waiting put-back no longer applies.
TEST_F(StuckShareTest, KeepingTheCloudSaveWinsOverAPutBackOfAShareGoneForGood) {
    for (const bool new_drive : {false, true}) {
        SCOPED_TRACE(new_drive ? "an empty new drive" : "a bare mount point");
        move_to(base / (new_drive ? "new-drive" : "bare"));
        std::unique_ptr<StuckDrive> drive;
        std::shared_ptr<fsutil::StuckFolders> stuck;
        ASSERT_NO_FATAL_FAILURE(give_up_counting(2, drive, stuck));
        if (IsSkipped()) {
            return;
        }
        drive->kill();
        ASSERT_TRUE(eventually([&] { return !stuck->contains(saves); }));
        std::optional<core::testing::Mount> other;
        if (new_drive) {
            other.emplace(core::testing::Mount::tmpfs(saves, 1024 * 1024));
            if (!other->mounted()) {
                TOVRIN_FIXTURE_UNAVAILABLE(other->error());
            }
        }
        const auto next = engine(std::chrono::milliseconds(1500));
        ASSERT_EQ(kind(sync(next, client.get(), slug)), "error save-root-missing");
        ASSERT_TRUE(fs::is_empty(saves));

        EXPECT_EQ(answer(resolve(next, *client, slug, ConflictResolution::keep_cloud)),
                  "downloaded");
        EXPECT_EQ(read_file(saves / "slot0.sav"), "new slot0.sav");
        EXPECT_EQ(read_file(saves / "slot1.sav"), "new slot1.sav");
        EXPECT_FALSE(fs::exists(detail::put_back_path(play, saves)));
        EXPECT_EQ(answer(sync(next, client.get(), slug)), "up-to-date");
    }
}

// A status says what the next sync does with a replace left to put back, and moves nothing: a
// record of another root under this root's name doesn't apply, and the sync drops it; the first
// download onto a share, given up as its journal was counted aside, the share gone since: the
// sync waits for it ("save-root-missing"), and so does the status.
TEST_F(StuckShareTest, TheStatusSaysWhatTheNextSyncDoesWithAPutBack) {
    struct Case {
        std::string name;
        std::function<void()> leave;  // leaves the put-back, fatal failures and skips its own
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"a record of another root",
         [&] {
             write_file(saves / "a.sav", "progress");
             const auto record = detail::put_back_path(play, saves);
             fs::create_directories(record.parent_path());
             write_file(record,
                        json::write(detail::PutBackRecord{(home / ".other").native(), "0:0"}));
         },
         std::nullopt},
        {"the first download's share gone",
         [&] {
             auto drive = std::make_unique<StuckDrive>(
                 store, saves,
                 StuckDrive::Faults{StuckDrive::Calls::one_at_a_time, {}, "journal.counted", {}});
             if (!drive->mounted()) {
                 TOVRIN_FIXTURE_UNAVAILABLE(drive->error());
             }
             const auto share = engine(std::chrono::milliseconds(1500));
             cloud_head({{"slot0.sav", "cloud's"}});
             auto syncing =
                 std::async(std::launch::async, [&] { return sync(share, client.get(), slug); });
             ASSERT_TRUE(test::ends_within(syncing, *drive, std::chrono::seconds(30)));
             ASSERT_EQ(answer(syncing.get()), not_answering());
             drive->kill();
             ASSERT_TRUE(eventually([&] { return !share.patience().stuck->contains(saves); }));
         },
         "save-root-missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path where = base / c.name.substr(c.name.rfind(' ') + 1);
        move_to(where);
        fs::create_directories(saves);
        ASSERT_TRUE(record_rules(engine(bound), slug, test::rules(), test::platform));
        c.leave();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        const auto pc = engine(bound);
        const auto before = test::files_below(where);
        const auto shown = status(pc, slug);
        ASSERT_TRUE(shown.has_value()) << answer(shown.error());
        EXPECT_EQ(shown->lastErrorCode, c.code) << shown->lastError.value_or("");
        EXPECT_EQ(test::files_below(where), before) << "the status moved files";
        const auto synced = sync(pc, client.get(), slug);
        EXPECT_EQ(synced ? std::nullopt : std::optional(synced.error().code()), c.code)
            << answer(synced);
        if (!c.code) {
            EXPECT_FALSE(fs::exists(detail::put_back_path(play, saves)));
        }
    }
}

// A put-back record that can't be removed (itself immutable, or its folder append-only, on a data
// disk of the test's own that takes the flags) stops its game's syncs once the put-back is done;
// the status says so with the sync's own sentence, before the sync and after it, and moves
// nothing.
TEST_F(StuckShareTest, TheStatusSaysASyncStopsAtARecordThatCantBeRemoved) {
    const struct {
        const char* name;
        bool folder;  // the flag is the folder's, else the record's
        int flag;
    } cases[] = {
        {"immutable", false, FS_IMMUTABLE_FL},
        {"append-only", true, FS_APPEND_FL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        move_to(base / c.name);
        fs::create_directories(saves);
        const core::testing::TempDir images;
        auto disk = core::testing::DiskImage::format(images / "data.img");
        if (!disk.error().empty() || !disk.plug(play.parent_path())) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        const auto pc = engine(bound);
        ASSERT_TRUE(record_rules(pc, slug, test::rules(), test::platform));
        write_file(saves / "slot.sav", "progress");
        // As a download given up while its files counted leaves it.
        ASSERT_TRUE(detail::write_put_back(play, {saves.native(), std::nullopt}));
        const fs::path record = detail::put_back_path(play, saves);
        const fs::path locked = c.folder ? record.parent_path() : record;
        if (!core::testing::set_inode_flag(locked, c.flag, true)) {
            TOVRIN_FIXTURE_UNAVAILABLE("the flag can't be set here");
        }

        const auto before = test::files_below(base);
        const auto shown = status(pc, slug);
        EXPECT_EQ(test::files_below(base), before) << "the status moved files";
        const auto synced = sync(pc, client.get(), slug);
        const auto after = status(pc, slug);
        core::testing::set_inode_flag(locked, c.flag, false);
        ASSERT_FALSE(synced.has_value()) << answer(synced);
        EXPECT_EQ(kind(synced), "error io");
        EXPECT_NE(synced.error().message().find(record.string()), std::string::npos);
        for (const auto* said : {&shown, &after}) {
            ASSERT_TRUE(said->has_value()) << answer((*said).error());
            EXPECT_EQ((*said)->lastErrorCode, synced.error().code());
            EXPECT_EQ((*said)->lastError, synced.error().message());
        }
    }
}

// Whatever stands at the place of a put-back record and is none holds back no sync or status of
// any game: it is set aside, nothing read through a link. A record in a folder that takes no
// removal (read-only) is put back, and says for its own game only that it can't be cleared.
TEST_F(StuckShareTest, OddEntriesAtAPutBackRecordsPlaceStopNoSync) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path& record)> plant;  // false: not possible here
        bool clears = true;
    };
    const auto record_of = [&](const std::optional<std::string>& file_system) {
        return json::write(detail::PutBackRecord{saves.native(), file_system});
    };
    const Case cases[] = {
        {"file-for-folder",
         [](const fs::path& record) {
             write_file(record.parent_path(), "not a folder");
             return true;
         }},
        {"folder-at-name",
         [](const fs::path& record) { return fs::create_directories(record / "inside"); }},
        {"link-at-name",
         [&](const fs::path& record) {
             // To a record of another file system: read through, the empty folder is a share
             // that is away.
             write_file(base / "elsewhere.json", record_of("0:0"));
             fs::create_directories(record.parent_path());
             fs::create_symlink(base / "elsewhere.json", record);
             return true;
         }},
        {"read-only-folder",
         [&](const fs::path& record) {
             fs::create_directories(record.parent_path());
             write_file(record, record_of(std::nullopt));
             return refuse_new_entries(record.parent_path(), true);
         },
         ::geteuid() != 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        move_to(base / c.name);
        const fs::path other_saves = home / ".other-game";
        fs::create_directories(saves);
        fs::create_directories(other_saves);
        write_file(other_saves / "b.sav", "other progress");
        const auto pc = engine(bound);
        ASSERT_TRUE(record_rules(pc, slug, test::rules(), test::platform));
        ASSERT_TRUE(record_rules(pc, test::other_slug, test::other_rules(), test::platform));
        cloud_head({{"slot.sav", "cloud " + c.name}});
        const auto record = detail::put_back_path(play, saves);
        if (!c.plant(record)) {
            TOVRIN_FIXTURE_UNAVAILABLE("a folder can't be made to refuse removals here");
        }
        EXPECT_TRUE(status(pc, slug).has_value());
        EXPECT_TRUE(status(pc, test::other_slug).has_value());
        // The other game's folder is synced, whatever an earlier case left in the cloud.
        const auto not_held = [&] {
            return !kind(sync(pc, client.get(), test::other_slug)).starts_with("error");
        };
        EXPECT_TRUE(not_held());
        const auto mine = sync(pc, client.get(), slug);
        if (c.clears) {
            EXPECT_EQ(answer(mine), "downloaded");
            EXPECT_EQ(read_file(saves / "slot.sav"), "cloud " + c.name);
        } else {
            // Said for its own game, naming the note.
            EXPECT_EQ(kind(mine), "error io");
            EXPECT_NE(answer(mine).find(record.string()), std::string::npos) << answer(mine);
        }
        write_file(other_saves / "b.sav", "more other progress");
        EXPECT_TRUE(not_held());
        if (c.name == "link-at-name") {
            EXPECT_EQ(read_file(base / "elsewhere.json"), record_of("0:0"));
        }
        refuse_new_entries(record.parent_path(), false);
    }
}

}  // namespace
}  // namespace saves::sync
