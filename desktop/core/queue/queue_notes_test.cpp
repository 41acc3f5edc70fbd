// The notes of cancelled jobs whose staging is still to be taken aside (staging-to-discard.json),
// as the next start reads them. What the file holds is input: a note whose game's name leads out
// of its folder, or whose folder is no library folder, deletes nothing, and what stands at the
// file's name that is no file of notes (a link, a folder, a pipe) is set aside unread, while a
// note as written is acted on whatever its folder's name, and one of a relative folder never. A
// note is its job's id with its game and folder: a new job that gets the same id (queue.json gone)
// leaves another's note alone, and notes that share an id are each acted on, also while one's
// discard is still at work. And a note of a folder on a share that doesn't answer holds up only
// the jobs into that folder; one the queue never acts on doesn't wait for work of its game given
// up on elsewhere; and one of a library folder whose drive is away stays until the drive is back.
#include <limits.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue_on_drive.h"
#include "queue_testing/queue_fixture.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/temp_dir.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::QueueTest;

constexpr std::string_view notes_name = "staging-to-discard.json";

// The file with `text`, its folders made.
void write_file(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    core::testing::write_file(file, text);
}

Job note(std::uint64_t id, std::string slug, const fs::path& library) {
    Job job;
    job.id = id;
    job.gameSlug = std::move(slug);
    job.library = library.string();
    job.status = JobStatus::cancelled;
    return job;
}

std::string notes_text(const std::vector<Job>& jobs) {
    return *queue_file_text(QueueFile{0, jobs});
}

// The notes the file holds now; none when it is gone or doesn't read.
std::vector<Job> notes_in(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
        return {};
    }
    auto read = read_queue_file(core::testing::read_file(file));
    return read ? read->jobs : std::vector<Job>{};
}

// A game folder's launcher folder, as a cancelled job's staging leaves it.
void leave_staging(const fs::path& game) {
    write_file(game / ".tovrin" / "staging" / "part", "partial download");
}

class QueueNotes : public QueueTest {
  protected:
    fs::path notes() const { return folder() / notes_name; }
    // The one listed library folder, two below the test's folder.
    fs::path listed() const { return temp_.path() / "lib" / "games"; }
    // Opens the queue and recovers the listed library folder, then waits until every noted
    // staging has been dealt with.
    void start() {
        auto queue = open(false);
        ASSERT_TRUE(queue);
        const std::vector<fs::path> libraries{listed()};
        queue->recover_and_start(libraries);
        EXPECT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }, 30s));
        queue->shutdown();
    }
};

struct PlantedCase {
    const char* name;
    std::string slug;
    std::string library;  // below the test's folder; empty: the listed library folder
    std::string victim;   // the game folder the note would clean, below the test's folder
    friend void PrintTo(const PlantedCase& planted, std::ostream* out) { *out << planted.name; }
};

class QueuePlantedNote : public QueueNotes, public ::testing::WithParamInterface<PlantedCase> {};

// A note the launcher never wrote (restored with an old data folder, or put there): its staging
// is `{library}/{slug}`, which must not lead out of the listed library folders.
TEST_P(QueuePlantedNote, DeletesNothingOutsideTheLibraryFolders) {
    const PlantedCase& planted = GetParam();
    const fs::path library = planted.library.empty() ? listed() : temp_.path() / planted.library;
    const fs::path victim = temp_.path() / planted.victim;
    fs::create_directories(listed());
    leave_staging(victim);
    write_file(notes(), notes_text({note(1, planted.slug, library)}));

    start();

    EXPECT_TRUE(fs::exists(victim / ".tovrin" / "staging" / "part"))
        << "the note's staging outside the library folders was deleted";
}

INSTANTIATE_TEST_SUITE_P(
    OutsideTheFolders, QueuePlantedNote,
    ::testing::Values(PlantedCase{"slug_out_of_the_folder", "../outside", "", "lib/outside"},
                      PlantedCase{"slug_two_up", "../../outside", "", "outside"},
                      PlantedCase{"folder_not_listed", "some-game", "elsewhere",
                                  "elsewhere/some-game"}),
    [](const auto& info) { return std::string(info.param.name); });

// A note of a folder that is no library folder is neither acted on nor forgotten: it stays noted
// for a start at which that folder is listed again.
TEST_F(QueueNotes, ANoteOfAFolderNotListedIsKept) {
    const fs::path elsewhere = temp_.path() / "elsewhere";
    leave_staging(elsewhere / "some-game");
    write_file(notes(), notes_text({note(1, "some-game", elsewhere)}));

    start();

    const auto kept = notes_in(notes());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].gameSlug, "some-game");
}

struct NotANoteCase {
    const char* name;
    // Puts something at the notes' name; `planted` is a file of notes elsewhere.
    void (*put)(const fs::path& at, const fs::path& planted);
    friend void PrintTo(const NotANoteCase& thing, std::ostream* out) { *out << thing.name; }
};

class QueueNotANote : public QueueNotes, public ::testing::WithParamInterface<NotANoteCase> {};

// Whatever stands at the notes' name that is no file of notes is set aside unread as
// "staging-to-discard.json.corrupt" (a link as the link, its target untouched), and the start
// neither hangs on it nor acts on what it leads to.
TEST_P(QueueNotANote, IsSetAsideUnread) {
    const fs::path planted = temp_.path() / "planted.json";
    const std::string planted_text = notes_text({note(1, "linked-game", listed())});
    write_file(planted, planted_text);
    leave_staging(listed() / "linked-game");
    GetParam().put(notes(), planted);

    start();

    fs::path aside = notes();
    aside += ".corrupt";
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside, ec))) << "nothing was set aside";
    EXPECT_FALSE(fs::exists(fs::symlink_status(notes(), ec)));
    EXPECT_TRUE(fs::exists(listed() / "linked-game" / ".tovrin" / "staging" / "part"))
        << "a note was read through what stands at the name";
    EXPECT_EQ(core::testing::read_file(planted), planted_text);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheName, QueueNotANote,
    ::testing::Values(
        NotANoteCase{"link", [](const fs::path& at,
                                const fs::path& planted) { fs::create_symlink(planted, at); }},
        NotANoteCase{"folder", [](const fs::path& at,
                                  const fs::path&) { write_file(at / "inside.json", "{}"); }},
        NotANoteCase{"pipe", [](const fs::path& at,
                                const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        NotANoteCase{
            "not_notes",
            [](const fs::path& at, const fs::path&) { write_file(at, R"({"jobs": "nothing"})"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One note whose game's name leads out of its folder among good ones: the file goes aside as it
// was, the good note is acted on (its staging goes) and the bad one is not.
TEST_F(QueueNotes, ABadNoteAmongGoodOnesIsSetAsideAndTheOthersAreActedOn) {
    leave_staging(listed() / "good-game");
    leave_staging(temp_.path() / "lib" / "outside");
    const std::string text =
        notes_text({note(1, "good-game", listed()), note(2, "../outside", listed())});
    write_file(notes(), text);

    start();

    fs::path aside = notes();
    aside += ".corrupt";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(core::testing::read_file(aside), text);
    EXPECT_TRUE(fs::exists(temp_.path() / "lib" / "outside" / ".tovrin" / "staging" / "part"));
    EXPECT_FALSE(fs::exists(listed() / "good-game" / ".tovrin"));
    EXPECT_TRUE(notes_in(notes()).empty());
}

// The notes of folders of any name a folder may have, as written: each is acted on (its staging
// goes) and none is set aside.
TEST_F(QueueNotes, ANoteOfAFolderOfAnyNameIsActedOn) {
    fs::path deep = temp_.path() / "deep";
    while (deep.native().size() < PATH_MAX - 300) {
        deep /= std::string(200, 'd');
    }
    const fs::path libraries[] = {
        temp_.path() / "new\nline\ttab",           temp_.path() / "quote\" back\\slash: colon\\040",
        temp_.path() / "trailing space ",          temp_.path() / "-leading dash",
        temp_.path() / std::string(NAME_MAX, 'n'), deep,
    };
    std::vector<Job> written;
    for (const auto& library : libraries) {
        leave_staging(library / "some-game");
        written.push_back(note(written.size() + 1, "some-game", library));
    }
    write_file(notes(), notes_text(written));

    auto queue = open(false);
    ASSERT_TRUE(queue);
    queue->recover_and_start(libraries);
    EXPECT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }, 30s));
    queue->shutdown();

    for (const auto& library : libraries) {
        EXPECT_FALSE(fs::exists(library / "some-game" / ".tovrin")) << library;
    }
    fs::path aside = notes();
    aside += ".corrupt";
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(notes_in(notes()).empty());
}

// The working folder changed for a test's length.
class InFolder {
  public:
    explicit InFolder(const fs::path& folder) : before_(fs::current_path()) {
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    const fs::path before_;
};

struct SpellingCase {
    const char* name;
    std::string (*spell)(const fs::path& listed);  // the note's folder
    bool acted_on;
    friend void PrintTo(const SpellingCase& spelling, std::ostream* out) { *out << spelling.name; }
};

class QueueNoteSpelling : public QueueNotes, public ::testing::WithParamInterface<SpellingCase> {};

// A note's folder is the listed one when it spells the same absolute path; a relative one is
// never a listed folder, whatever it leads to from the launcher's working folder: it is neither
// acted on there nor in the listed folder, and it stays noted.
TEST_P(QueueNoteSpelling, IsActedOnOnlyAsTheListedFoldersAbsolutePath) {
    const InFolder working(temp_.path() / "working");
    const std::string spelled = GetParam().spell(listed());
    leave_staging(listed() / "some-game");
    const fs::path relative_victim = temp_.path() / "working" / spelled / "some-game";
    if (fs::path(spelled).is_relative()) {
        leave_staging(relative_victim);
    }
    write_file(notes(), notes_text({note(1, "some-game", fs::path(spelled))}));

    start();

    EXPECT_EQ(fs::exists(listed() / "some-game" / ".tovrin"), !GetParam().acted_on);
    EXPECT_EQ(notes_in(notes()).size(), GetParam().acted_on ? 0u : 1u);
    if (fs::path(spelled).is_relative()) {
        EXPECT_TRUE(fs::exists(relative_victim / ".tovrin" / "staging" / "part"))
            << "acted on relative to the working folder";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, QueueNoteSpelling,
    ::testing::Values(
        SpellingCase{"as_listed", [](const fs::path& l) { return l.string(); }, true},
        SpellingCase{"trailing_slash", [](const fs::path& l) { return l.string() + "/"; }, true},
        SpellingCase{"doubled_slash",
                     [](const fs::path& l) {
                         return (l.parent_path() / "").string() + "/" + l.filename().string();
                     },
                     true},
        SpellingCase{"without_the_leading_slash",
                     [](const fs::path& l) { return l.relative_path().string(); }, false},
        SpellingCase{"from_the_dot",
                     [](const fs::path& l) { return "./" + l.relative_path().string(); }, false},
        SpellingCase{
            "its_last_two_names",
            [](const fs::path& l) { return (l.parent_path().filename() / l.filename()).string(); },
            false}),
    [](const auto& info) { return std::string(info.param.name); });

struct OneIdCase {
    const char* name;
    std::vector<const char*> games;  // of the notes, all of id 1, in the listed folder
    friend void PrintTo(const OneIdCase& one, std::ostream* out) { *out << one.name; }
};

class QueueNotesOfOneId : public QueueNotes, public ::testing::WithParamInterface<OneIdCase> {};

// Ids start again at 1 when queue.json is gone, so notes of other games (or a note written
// twice) may share an id: each note's staging goes at the start, however the ids fall.
TEST_P(QueueNotesOfOneId, EachNotesStagingIsDiscarded) {
    std::vector<Job> written;
    for (const char* game : GetParam().games) {
        leave_staging(listed() / game);
        written.push_back(note(1, game, listed()));
    }
    write_file(notes(), notes_text(written));

    start();

    for (const char* game : GetParam().games) {
        EXPECT_FALSE(fs::exists(listed() / game / ".tovrin")) << game << "'s staging was left";
    }
    EXPECT_TRUE(notes_in(notes()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Notes, QueueNotesOfOneId,
    ::testing::Values(OneIdCase{"two_games", {"first-game", "second-game"}},
                      OneIdCase{"one_note_twice", {"first-game", "first-game"}},
                      OneIdCase{"three_games", {"first-game", "second-game", "third-game"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A start with a note of a game's cancelled job in a library folder on a share that doesn't
// answer, and queue.json gone: a new job into a local folder gets the note's id again.
struct SharedNoteCase {
    const char* name;
    const char* new_game;  // the new job's game, into the local folder
    friend void PrintTo(const SharedNoteCase& shared, std::ostream* out) { *out << shared.name; }
};

// The queue with a runner the test finishes, over the share's folder and a local one, both
// listed.
class QueueNotesOnAShare : public test::QueueOnFuseDrive {
  protected:
    explicit QueueNotesOnAShare(core::testing::StuckDrive::Faults faults = {})
        : QueueOnFuseDrive(128, std::move(faults)) {}

    std::shared_ptr<DownloadQueue> start(std::shared_ptr<test::FakeRunner> runner) {
        DownloadQueue::Options options;
        options.folder = temp_.path() / "downloads";
        options.sink = sink_;
        options.config.platform = contracts::this_platform;
        options.runner = std::move(runner);
        // Longer than the test waits for the new job to start.
        options.patience.bound = 60s;
        options.lock_wait = 30s;
        auto opened = DownloadQueue::open(std::move(options));
        EXPECT_TRUE(opened) << opened.error().message();
        if (!opened) {
            return nullptr;
        }
        (*opened)->start_recovery({library_, local_});
        return std::move(*opened);
    }
    fs::path notes() const { return temp_.path() / "downloads" / notes_name; }

    const fs::path local_ = temp_.path() / "local" / "games";
};

class QueueNoteOnAStoppedShare : public QueueNotesOnAShare,
                                 public ::testing::WithParamInterface<SharedNoteCase> {};

// The new job starts while the share is still silent, whichever game it is of; it ends done and
// leaves the share's note, whose staging goes at the start after the share answers again.
TEST_P(QueueNoteOnAStoppedShare, HoldsUpOnlyItsFolderAndIsKeptByANewJobOfTheSameId) {
    const std::string game(test::held_game);
    fs::create_directories(local_);
    leave_staging(stored_game());
    write_file(notes(), notes_text({note(1, game, library_)}));
    drive_.stop();

    auto runner = std::make_shared<test::FakeRunner>();
    auto queue = start(runner);
    ASSERT_TRUE(queue);
    auto job = queue->enqueue(JobKind::install, GetParam().new_game, local_,
                              contracts::GameChannel::stable);
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_EQ(job->id, 1u);
    // Well within the share's bound: the note holds up no job into another folder.
    ASSERT_TRUE(runner->wait_started(job->id)) << "the job into the local folder waited";
    runner->finish(job->id, json::Value(true));
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::done));

    const auto kept = notes_in(notes());
    ASSERT_EQ(kept.size(), 1u) << "the new job of the same id dropped the share's note";
    EXPECT_EQ(kept[0].gameSlug, game);
    EXPECT_EQ(kept[0].library, library_.string());
    queue->close();
    queue.reset();

    drive_.resume();
    auto next = start(std::make_shared<test::FakeRunner>());
    ASSERT_TRUE(next);
    EXPECT_TRUE(core::testing::eventually(
        [&] { return next->trash_idle() && !fs::exists(stored_game() / ".tovrin"); }, 30s))
        << "the share's staging was left";
    EXPECT_TRUE(notes_in(notes()).empty());
    next->shutdown();
}

INSTANTIATE_TEST_SUITE_P(NewJob, QueueNoteOnAStoppedShare,
                         ::testing::Values(SharedNoteCase{"same_game", test::held_game.data()},
                                           SharedNoteCase{"other_game", "other-game"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A share that removes each file late, so that the discard of the note read at the start is
// still at work there when a new job of the note's id (queue.json gone) into the local folder
// is cancelled: each staging goes, the share's once its removals are done.
class QueueNoteOnASlowShare : public QueueNotesOnAShare {
  protected:
    QueueNoteOnASlowShare() : QueueNotesOnAShare({.late_removals = 1s}) {}
};

TEST_F(QueueNoteOnASlowShare, ACancelOfANewJobOfTheNotesIdLeavesItsDiscardAtWork) {
    fs::create_directories(local_);
    leave_staging(stored_game());
    // More for the discard to remove, late, once the staging is aside.
    write_file(stored_game() / ".tovrin" / "kept", "left by an earlier run");
    leave_staging(local_ / "other-game");
    write_file(notes(), notes_text({note(1, std::string(test::held_game), library_)}));

    auto runner = std::make_shared<test::FakeRunner>();
    auto queue = start(runner);
    ASSERT_TRUE(queue);
    auto job =
        queue->enqueue(JobKind::install, "other-game", local_, contracts::GameChannel::stable);
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_EQ(job->id, 1u);
    ASSERT_TRUE(runner->wait_started(job->id));
    runner->finish(job->id, std::unexpected(DownloadError(DownloadError::Io{"a test's failure"})));
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::failed));
    ASSERT_TRUE(core::testing::eventually([] { return test::thread_named("discard-1"); }, 30s))
        << "the note's discard did not start";

    ASSERT_TRUE(queue->cancel(job->id));

    EXPECT_TRUE(core::testing::eventually(
        [&] {
            return queue->trash_idle() && !fs::exists(local_ / "other-game" / ".tovrin") &&
                   !fs::exists(stored_game());
        },
        60s))
        << "a staging was left";
    EXPECT_TRUE(notes_in(notes()).empty());
    queue->shutdown();
}

struct UnactedNoteCase {
    const char* name;
    // The note's folder, from the test's folder (the working folder) and the listed one.
    std::string (*spell)(const fs::path& temp, const fs::path& listed);
    friend void PrintTo(const UnactedNoteCase& unacted, std::ostream* out) { *out << unacted.name; }
};

class QueueNoteBesideLetGoWork : public test::QueueOnFuseDrive,
                                 public ::testing::WithParamInterface<UnactedNoteCase> {};

// A note of the held game that the queue never acts on, while that game's job into the share is
// given up on mid-download: the trash is idle once the job has failed, with the share still
// stopped, and the note is kept. The note is no staging of the let-go work, which takes aside
// only its own.
TEST_P(QueueNoteBesideLetGoWork, WaitsForNothingWhileTheWorkIsHeld) {
    const InFolder working(temp_.path());
    const std::string game(test::held_game);
    write_file(temp_.path() / "downloads" / notes_name,
               notes_text({note(7, game, fs::path(GetParam().spell(temp_.path(), library_)))}));
    auto queue = open(2s);
    ASSERT_TRUE(queue);
    queue->start_recovery({library_});
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    stop_while_writing();
    ASSERT_TRUE(core::testing::eventually([&] { return *running_ == 0; }, 30s));
    ASSERT_EQ(status_of(*queue, job->id), JobStatus::failed);

    EXPECT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }, 10s))
        << "the trash waited for the held work over a note it never acts on";
    const auto kept = notes_in(temp_.path() / "downloads" / notes_name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, 7u);
    drive_.resume();
    queue->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Notes, QueueNoteBesideLetGoWork,
    ::testing::Values(UnactedNoteCase{"another_folder",
                                      [](const fs::path& temp, const fs::path&) {
                                          return (temp / "local" / "games").string();
                                      }},
                      UnactedNoteCase{"relative",
                                      [](const fs::path& temp, const fs::path& listed) {
                                          return listed.lexically_relative(temp).string();
                                      }},
                      UnactedNoteCase{"dot_last",
                                      [](const fs::path&, const fs::path& listed) {
                                          return (listed / ".").string();
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

struct DriveAwayCase {
    const char* name;
    // The bare folder under the drive holds a staging of the same game (of another disk).
    bool bare_holds_the_game;
    friend void PrintTo(const DriveAwayCase& away, std::ostream* out) { *out << away.name; }
};

// The listed library folder on a drive of its own: a tmpfs whose folder is bind mounted there, so
// that it goes and comes back with its content.
class QueueNoteOfADriveAway : public QueueNotes,
                              public ::testing::WithParamInterface<DriveAwayCase> {
  protected:
    void SetUp() override {
        disk_ = core::testing::Mount::tmpfs(temp_.path() / "disk", 16 << 20);
        if (!disk_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE("no tmpfs (" << disk_.error() << "); this test needs root");
        }
        fs::create_directories(content_);
        plug();
    }
    void plug() {
        drive_ = core::testing::Mount::bind(content_, listed());
        ASSERT_TRUE(drive_.mounted()) << drive_.error();
    }

    const fs::path content_ = temp_.path() / "disk" / "content";
    core::testing::Mount disk_;
    core::testing::Mount drive_;
};

// A cancelled job's note in the folder, the drive away at the next start: the bare mount point
// answers, but it isn't the library folder its mark names, so nothing there is touched and the
// note stays. At the start after the drive is back, the staging on it goes, and the note too.
TEST_P(QueueNoteOfADriveAway, StaysUntilTheDriveIsBackAndItsStagingGoesThen) {
    {
        // Queued with the drive there (which marks the folder) and cancelled once nothing runs,
        // as a queue action of the engine's driver does: the note waits for the next start.
        auto queue = open(false);
        ASSERT_TRUE(queue);
        queue->shutdown();
        auto job =
            queue->enqueue(JobKind::install, "some-game", listed(), contracts::GameChannel::stable);
        ASSERT_TRUE(job) << job.error().message();
        ASSERT_TRUE(queue->cancel(job->id));
        queue->close();
    }
    ASSERT_EQ(notes_in(notes()).size(), 1u);
    leave_staging(content_ / "some-game");

    ASSERT_TRUE(drive_.unmount());
    if (GetParam().bare_holds_the_game) {
        leave_staging(listed() / "some-game");
    }
    start();
    EXPECT_EQ(notes_in(notes()).size(), 1u) << "the note went with its drive away";
    EXPECT_TRUE(fs::exists(content_ / "some-game" / ".tovrin" / "staging" / "part"));
    if (GetParam().bare_holds_the_game) {
        EXPECT_TRUE(fs::exists(listed() / "some-game" / ".tovrin" / "staging" / "part"))
            << "the bare folder's staging was taken for the drive's";
    }

    plug();
    start();
    EXPECT_FALSE(fs::exists(content_ / "some-game" / ".tovrin"))
        << "the staging stayed on the drive once it was back";
    EXPECT_TRUE(notes_in(notes()).empty());
}

INSTANTIATE_TEST_SUITE_P(BareFolder, QueueNoteOfADriveAway,
                         ::testing::Values(DriveAwayCase{"empty", false},
                                           DriveAwayCase{"holding_the_game", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace download
