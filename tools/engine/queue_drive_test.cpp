// tovrin-engine queue with a library folder on a drive of its own (a tmpfs, seen at the library
// folder through a bind mount the test takes away and brings back), against the reference
// server: the queue refuses the bare mount point where a job starts and at an enqueue, adding the
// folder again while the drive is away changes nothing, and the job completes on the drive once
// it is back, and a cancelled job's note there waits for the drive, whose staging goes once it is
// back. The same with another drive in the drive's slot (ext2 images on one loop device).
// A library folder whose drive stops answering (a stopped FUSE drive) listed before a local one:
// the local folder's jobs go on, and a run waiting on the stuck one ends on SIGTERM; and a game
// folder that is a share of its own inside a local library folder; and a run that ends at the
// bound beside a note of its held game that it never acts on.
// And the driver's report of a queue that a full data disk cannot take.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/fixed_token.h"
#include "engine_child.h"
#include "fetch/queue_records.h"
#include "library/marks.h"
#include "testing/disk_image.h"
#include "testing/eventually.h"
#include "testing/mounts.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"

namespace {

namespace fs = std::filesystem;
using core::testing::DiskImage;
using core::testing::LoopSlotsLock;
using core::testing::Mount;
using core::testing::read_file;
using core::testing::RefServerProcess;
using core::testing::SmallDisk;
using core::testing::TempDir;
using engine_test::Ran;
using engine_test::run_engine;
using engine_test::Started;

bool has_entries(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder, ec) && !fs::is_empty(folder, ec);
}

// The queue driver and the reference server around a library folder on a drive of its own.
class DriveFixture : public ::testing::Test {
  protected:
    // `faults`: the server's faults file, when it has one.
    void start_server(const std::optional<fs::path>& faults = std::nullopt) {
        std::vector<std::string> args{"--data", (root_ / "server").string(), "--key-dir",
                                      tovrin::build_config::dev_key_dir, "--demo"};
        if (faults) {
            args.insert(args.end(), {"--faults", faults->string()});
        }
        auto started = RefServerProcess::start(args);
        if (!started) {
            TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start: " + started.error());
        }
        server_.emplace(std::move(*started));
    }

    // The library folder in the player's list, as the launcher's add_library lists it, and a
    // job queued there.
    void add_and_enqueue(const std::string& slug) {
        dirs_.libraries_file = data_ / "downloads" / "libraries.json";
        ASSERT_TRUE(library_dirs::add(dirs_, library_.string()));
        ASSERT_EQ(queue("enqueue", {"--library", library_.string(), "--games", slug}).status, 0);
    }
    // A job for `slug` queued by a run of its own: its exit status and what it said on stderr.
    std::pair<int, std::string> enqueue_once(const std::string& slug) const {
        Started enqueue({"queue", "--action", "enqueue", "--data", data_.string(), "--library",
                         library_.string(), "--games", slug},
                        root_ / "enqueue.out", root_ / "enqueue.err");
        const int status = enqueue.wait();
        return {status, enqueue.err()};
    }

    Ran queue(const std::string& action, std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"queue", "--action", action, "--data", data_.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run_engine(args);
    }
    Ran run() const {
        return queue("run", {"--api", server_->base_url(), "--ca", server_->ca_file(), "--library",
                             library_.string()});
    }
    // The job of `slug` as queue.json holds it.
    download::Job job(const std::string& slug) const {
        auto file = download::read_queue_file(read_file(data_ / "downloads" / "queue.json"));
        EXPECT_TRUE(file);
        for (const auto& job : file ? file->jobs : std::vector<download::Job>{}) {
            if (job.gameSlug == slug) {
                return job;
            }
        }
        ADD_FAILURE() << "no job for " << slug;
        return {};
    }
    // Adds the free game `slug` to the test account's library, as a player's claim does.
    void claim(const std::string& slug) const {
        const char* before = std::getenv("SSL_CERT_FILE");
        const std::optional<std::string> kept =
            before != nullptr ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        api::ApiConfig config;
        config.base_url = server_->base_url();
        auto client = api::ApiClient::create(
            config, std::make_shared<api::FixedToken>("refserver-token-alice"));
        const bool claimed = client && (*client)->claim(slug).has_value();
        if (kept) {
            ::setenv("SSL_CERT_FILE", kept->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        ASSERT_TRUE(claimed) << "the server did not take the claim of " << slug;
    }

    std::string refusal() const {
        return "The library folder " + library_.string() +
               " isn't there as it was when the launcher set it up; if it's on a drive that's not "
               "mounted, mount it and try again. To use the folder as it is now, take it out of "
               "your library folders (remove it, or if it's the default, make another folder the "
               "default) and then add it again.";
    }

    std::string other_folder() const {
        return "The library folder " + library_.string() +
               " isn't the one the launcher set up there: another drive or folder stands in its "
               "place. Put the right one back and try again. To use the folder as it is now, add "
               "it again as a library folder.";
    }

    TempDir temp_;
    const fs::path root_ = fs::canonical(temp_.path());
    const fs::path library_ = root_ / "mnt" / "games";
    const fs::path data_ = root_ / "data";
    library_dirs::LibraryDirs dirs_;
    std::optional<RefServerProcess> server_;
};

// The drive: a tmpfs whose folder is bind mounted at the library folder, so that it can go and
// come back with its content.
class QueueDrive : public DriveFixture {
  protected:
    void SetUp() override {
        disk_ = Mount::tmpfs(root_ / "disk", 64 << 20);
        if (!disk_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE("no tmpfs (" << disk_.error() << "); this test needs root");
        }
        fs::create_directories(content_);
        plug();
        start_server();
    }
    void plug() {
        drive_ = Mount::bind(content_, library_);
        ASSERT_TRUE(drive_.mounted()) << drive_.error();
    }
    void unplug() { ASSERT_TRUE(drive_.unmount()); }

    const fs::path content_ = root_ / "disk" / "content";
    Mount disk_;
    Mount drive_;
};

// Two drives that take turns in one loop slot, so with one device number: ext2 images, each a
// file system with an id of its own, that keep their content while out.
class QueueSlot : public DriveFixture {
  protected:
    void SetUp() override {
        drive_ = DiskImage::format(root_ / "drive.img", 32 << 20);
        other_ = DiskImage::format(root_ / "other.img");
        for (const DiskImage* disk : {&drive_, &other_}) {
            if (!disk->error().empty()) {
                TOVRIN_FIXTURE_UNAVAILABLE(disk->error()
                                           << "; this test needs root, loop devices and mkfs.ext2");
            }
        }
        if (!drive_.plug(library_)) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error() << "; this test needs root and loop devices");
        }
        start_server();
    }
    // The other drive in the library's drive's place and slot, or the library's drive back.
    void swap_in_other() {
        ASSERT_TRUE(drive_.unplug());
        ASSERT_TRUE(other_.plug(library_, drive_.slot())) << other_.error();
    }
    void swap_back() {
        ASSERT_TRUE(other_.unplug());
        ASSERT_TRUE(drive_.plug(library_, other_.slot())) << drive_.error();
    }

    LoopSlotsLock slots_;  // first: the drives are out before it is let go
    DiskImage drive_;
    DiskImage other_;
};

// The refusal's advice followed while the drive is away, then the drive back and away again.
TEST_F(QueueDrive, ABareMountPointIsRefusedWhereTheJobStartsWhateverTheAdviceFollowed) {
    add_and_enqueue("quiet-harbor");

    unplug();
    Ran ran = run();
    ASSERT_EQ(ran.status, 0) << ran.out;
    download::Job refused = job("quiet-harbor");
    EXPECT_EQ(refused.status, download::JobStatus::failed) << ran.out;
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, "library");
    EXPECT_EQ(refused.error->message, refusal());
    EXPECT_FALSE(has_entries(library_));

    // What the refusal says: the folder added again.
    auto again = library_dirs::add(dirs_, library_.string());
    EXPECT_FALSE(again) << "added the bare mount point";
    EXPECT_FALSE(has_entries(library_));

    plug();
    ASSERT_EQ(queue("resume", {"--id", std::to_string(refused.id)}).status, 0);
    ran = run();
    EXPECT_EQ(job("quiet-harbor").status, download::JobStatus::done) << ran.out;
    EXPECT_TRUE(fs::is_regular_file(content_ / "quiet-harbor" / "start.sh"));
    ASSERT_EQ(queue("enqueue", {"--library", library_.string(), "--games", "ember-trail"}).status,
              0);

    unplug();
    ran = run();
    const download::Job second = job("ember-trail");
    EXPECT_EQ(second.status, download::JobStatus::failed) << ran.out;
    EXPECT_EQ(second.error ? second.error->message : "", refusal());
    // A new job is refused at once, with the sentence once.
    EXPECT_EQ(enqueue_once("pocket-orbit"), std::pair(1, "library: " + refusal() + "\n"));
    EXPECT_FALSE(has_entries(library_));
}

// A cancelled job's note in the library folder, its drive away at the next run: the bare mount
// point answers, but the note stays and nothing is made there; the run once the drive is back
// takes the partial download on it aside.
TEST_F(QueueDrive, ANoteWaitsForItsDriveAndItsStagingGoesOnceItIsBack) {
    add_and_enqueue("quiet-harbor");
    ASSERT_EQ(queue("cancel", {"--id", "1"}).status, 0);
    const fs::path notes = data_ / "downloads" / "staging-to-discard.json";
    ASSERT_TRUE(fs::exists(notes));
    const fs::path partial = content_ / "quiet-harbor" / ".tovrin" / "staging" / "files" / "part";
    fs::create_directories(partial.parent_path());
    std::ofstream(partial) << "a partial download";

    unplug();
    Ran ran = run();
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_TRUE(fs::exists(notes)) << "the note went with its drive away\n" << ran.out;
    EXPECT_FALSE(has_entries(library_));

    plug();
    ran = run();
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_FALSE(fs::exists(content_ / "quiet-harbor" / ".tovrin"))
        << "the partial download stayed on the drive once it was back\n"
        << ran.out;
    EXPECT_FALSE(fs::exists(notes));
}

// Another drive in the library drive's slot, as two USB drives take turns in one port: the job
// and a new enqueue are refused and nothing is written on it; with the library's drive back, the
// job completes there.
TEST_F(QueueSlot, AnotherDriveInTheSlotIsRefusedAndTheJobCompletesOnTheRealOne) {
    add_and_enqueue("quiet-harbor");

    swap_in_other();
    const auto other_content = core::testing::folder_names(library_);
    Ran ran = run();
    ASSERT_EQ(ran.status, 0) << ran.out;
    const download::Job refused = job("quiet-harbor");
    EXPECT_EQ(refused.status, download::JobStatus::failed) << ran.out;
    EXPECT_EQ(refused.error ? refused.error->message : "", other_folder());
    EXPECT_EQ(enqueue_once("pocket-orbit"), std::pair(1, "library: " + other_folder() + "\n"));
    EXPECT_EQ(core::testing::folder_names(library_), other_content);

    swap_back();
    ASSERT_EQ(queue("resume", {"--id", std::to_string(refused.id)}).status, 0);
    ran = run();
    EXPECT_EQ(job("quiet-harbor").status, download::JobStatus::done) << ran.out;
    EXPECT_TRUE(fs::is_regular_file(library_ / "quiet-harbor" / "start.sh"));
}

// A library folder on a drive that stops answering, listed before a local one, with the
// reference server (whose chunk bodies come slowly as `chunk_faults` says, when given).
class QueueStuck : public DriveFixture {
  protected:
    void SetUp() override { set_up(std::nullopt); }
    void set_up(const std::optional<std::string>& chunk_faults) {
        if (!drive_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error());
        }
        // In sanitizer builds the leak check at a driver's exit stops every thread with ptrace,
        // and a helper thread inside the stopped mount never stops: only there would the driver
        // hang at its end. A plain build ends with the helper still waiting.
        const char* options = std::getenv("ASAN_OPTIONS");
        asan_options_ = options != nullptr ? std::optional<std::string>(options) : std::nullopt;
        ::setenv("ASAN_OPTIONS", (asan_options_.value_or("") + ":detect_leaks=0").c_str(), 1);
        if (chunk_faults) {
            const fs::path faults = root_ / "faults.json";
            std::ofstream(faults) << *chunk_faults;
            start_server(faults);
        } else {
            start_server();
        }
        dirs_.libraries_file = data_ / "downloads" / "libraries.json";
        ASSERT_TRUE(library_dirs::add(dirs_, stuck_.string()));
        ASSERT_TRUE(library_dirs::add(dirs_, local_.string()));
    }

    // A queue action of its own with `more` arguments, waited for with a generous guard: past it
    // the drive is resumed (so the driver ends) and the test fails, as when the driver waits for
    // the stuck folder for good.
    Ran guarded(const std::string& what, std::vector<std::string> args,
                std::chrono::milliseconds guard = std::chrono::seconds(60)) {
        Started started(args, root_ / "guarded.out", root_ / "guarded.err");
        auto status = started.wait_for(guard);
        if (!status) {
            ADD_FAILURE() << what << " waited for the drive that doesn't answer";
            answer_again();
            status = started.wait();
        }
        return Ran{*status, started.out() + started.err()};
    }
    // What makes the folder that doesn't answer answer again.
    virtual void answer_again() { drive_.resume(); }
    std::vector<std::string> action(const std::string& name, std::vector<std::string> more) const {
        std::vector<std::string> args{"queue", "--action", name, "--data", data_.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::vector<std::string> run_args(const fs::path& library, const std::string& wait_ms) const {
        return action("run", {"--api", server_->base_url(), "--ca", server_->ca_file(), "--library",
                              library.string(), "--answer-wait-ms", wait_ms});
    }
    // The last job of `slug` as queue.json holds it.
    download::Job last_job(const std::string& slug) const {
        auto file = download::read_queue_file(read_file(data_ / "downloads" / "queue.json"));
        EXPECT_TRUE(file);
        download::Job last;
        for (const auto& job : file ? file->jobs : std::vector<download::Job>{}) {
            if (job.gameSlug == slug) {
                last = job;
            }
        }
        EXPECT_EQ(last.gameSlug, slug) << "no job for " << slug;
        return last;
    }
    std::string not_answering() const { return not_answering(stuck_); }
    std::string not_answering(const fs::path& library) const {
        return "The library folder " + library.string() +
               " isn't answering: its drive or network share doesn't respond. Check that the "
               "drive is connected or the share's server is up, then try again.";
    }

    void TearDown() override {
        if (asan_options_) {
            ::setenv("ASAN_OPTIONS", asan_options_->c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
    }

    std::optional<std::string> asan_options_;
    core::testing::StuckDrive drive_{root_ / "store", root_ / "share"};
    const fs::path stuck_ = root_ / "share" / "games";
    const fs::path local_ = root_ / "local" / "games";
};

TEST_F(QueueStuck, JobsIntoOtherFoldersGoOnAndARunEndsOnSigterm) {
    // A game installed in the local folder while every drive answers, and a job queued into the
    // folder on the drive that then stops answering.
    ASSERT_EQ(queue("enqueue", {"--library", local_.string(), "--games", "quiet-harbor"}).status,
              0);
    Ran ran = guarded("the first run", run_args(local_, "30000"));
    ASSERT_EQ(job("quiet-harbor").status, download::JobStatus::done) << ran.out;
    ASSERT_EQ(queue("enqueue", {"--library", stuck_.string(), "--games", "ember-trail"}).status, 0);
    drive_.stop();

    // A repair into the local folder is queued at once.
    ran = guarded("the local repair's enqueue",
                  action("enqueue", {"--library", local_.string(), "--games", "quiet-harbor",
                                     "--kind", "repair"}),
                  std::chrono::seconds(20));
    ASSERT_EQ(ran.status, 0) << ran.out;

    // A run waiting on the stuck folder (with a long bound) ends on SIGTERM within a few
    // seconds, its job kept in the queue.
    {
        Started run(run_args(stuck_, "600000"), root_ / "run.out", root_ / "run.err");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run.signal(SIGTERM);
        auto status = run.wait_for(std::chrono::seconds(10));
        if (!status) {
            ADD_FAILURE() << "the run on the stuck folder did not end on SIGTERM";
            drive_.resume();
            status = run.wait();
        }
        EXPECT_EQ(*status, 0) << run.err();
        EXPECT_EQ(job("ember-trail").status, download::JobStatus::queued) << run.out();
        EXPECT_EQ(last_job("quiet-harbor").status, download::JobStatus::queued) << run.out();
    }

    // With the bound it has here, the stuck folder's job fails saying why, and the local repair
    // behind it completes.
    ran = guarded("the run past the stuck folder", run_args(local_, "1500"));
    EXPECT_EQ(ran.status, 0) << ran.out;
    const download::Job stuck = job("ember-trail");
    EXPECT_EQ(stuck.status, download::JobStatus::failed) << ran.out;
    EXPECT_EQ(stuck.error ? stuck.error->message : "", not_answering());
    const download::Job repair = last_job("quiet-harbor");
    EXPECT_EQ(repair.status, download::JobStatus::done) << ran.out;
    EXPECT_EQ(repair.kind, download::JobKind::repair);

    // An enqueue into the stuck folder is refused after the bound, with the sentence once.
    ran = guarded("an enqueue into the stuck folder",
                  action("enqueue", {"--library", stuck_.string(), "--games", "pocket-orbit",
                                     "--answer-wait-ms", "1000"}));
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.out.find("library: " + not_answering() + "\n"), std::string::npos) << ran.out;

    // Once the drive answers again, the job kept its place and, resumed, goes past the folder
    // to the server (which says the test account doesn't own the game).
    drive_.resume();
    ASSERT_EQ(queue("resume", {"--id", std::to_string(stuck.id)}).status, 0);
    ran = guarded("the run once the drive answers", run_args(stuck_, "30000"));
    const download::Job retried = job("ember-trail");
    EXPECT_EQ(retried.error ? retried.error->code : "", "server") << ran.out;
}

// Every chunk body comes at 8 KiB/s.
constexpr std::string_view slow_chunks =
    R"({"match": {"route": "/storage/chunks/{sha256}"}, "bytesPerSecond": 8192})";

class QueueStuckMidJob : public QueueStuck {
  protected:
    void SetUp() override { set_up(std::string(slow_chunks)); }

    // Waits until a thread of `run` is held in the stopped drive; fails the test past a guard.
    void wait_held(const Started& run) {
        ASSERT_TRUE(core::testing::eventually(
            [&] { return core::testing::StuckDrive::holds(run.pid()); }, std::chrono::seconds(30)))
            << "nothing of the run is held in the stopped drive\n"
            << run.err();
    }
    // Waits up to `bound` for the run to print its job list, as it does last: its main thread
    // has ended its work, whatever a thread held in the drive keeps of the process.
    static bool printed_its_end(const Started& run, std::chrono::milliseconds bound) {
        return core::testing::eventually([&] { return !run.out().empty(); }, bound);
    }
};

// The drive stops answering while a job writes into the folder: the job's thread is held in the
// kernel, yet the run ends on SIGTERM within a few seconds and keeps the job queued; once the
// drive answers, the next run takes it up.
TEST_F(QueueStuckMidJob, ARunEndsOnSigtermWhileItsJobIsHeldInTheFolder) {
    ASSERT_EQ(queue("enqueue", {"--library", stuck_.string(), "--games", "quiet-harbor"}).status,
              0);
    const fs::path staging = stuck_ / "quiet-harbor" / ".tovrin" / "staging";
    Started run(run_args(stuck_, "600000"), root_ / "run.out", root_ / "run.err");
    const auto writing = [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(staging, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && it->file_size(ec) > 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(core::testing::eventually(writing, std::chrono::seconds(120))) << run.err();
    drive_.stop();
    wait_held(run);
    run.signal(SIGTERM);
    const bool ended = printed_its_end(run, std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "the run waited for its job held in the folder that doesn't answer";
    drive_.resume();
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(job("quiet-harbor").status, download::JobStatus::queued) << run.out();
    EXPECT_FALSE(job("quiet-harbor").error);
}

// A share that stops answering in the middle of a sweep of its trash (30,000 files left by an
// earlier job): the sweep holds back neither the job into the local folder nor the exit, and
// the run ends on SIGTERM while the sweep is held in the share.
TEST_F(QueueStuckMidJob, ARunEndsOnSigtermWhileItsTrashSweepIsHeldInTheFolder) {
    const fs::path trash = root_ / "store" / "games" / ".tovrin-trash-1-2-3";
    for (int folder = 0; folder < 30; ++folder) {
        const fs::path files = trash / ("d" + std::to_string(folder));
        fs::create_directories(files);
        for (int file = 0; file < 1000; ++file) {
            std::ofstream(files / ("f" + std::to_string(file)));
        }
    }
    const auto left = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(trash, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            ++count;
        }
        return count;
    };
    const std::size_t before = left();
    // A slow job into the local folder keeps the run going while the sweep runs.
    claim("pocket-orbit");
    ASSERT_EQ(queue("enqueue", {"--library", local_.string(), "--games", "pocket-orbit"}).status,
              0);
    Started run(run_args(stuck_, "600000"), root_ / "run.out", root_ / "run.err");
    ASSERT_TRUE(core::testing::eventually([&] { return left() < before; }))
        << "the sweep did not start\n"
        << run.err();
    drive_.stop();
    wait_held(run);

    run.signal(SIGTERM);
    const bool ended = printed_its_end(run, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the run waited for its sweep held in the folder that doesn't answer";
    drive_.resume();
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(job("pocket-orbit").status, download::JobStatus::queued) << run.out();
}

// Only the first chunk body comes slowly (8 KiB/s): the job into the share is caught writing it
// when the share stops, and the job into the local folder after it downloads at full speed.
class QueueStuckWhileWriting : public QueueStuckMidJob {
  protected:
    void SetUp() override {
        set_up(R"({"match": {"route": "/storage/chunks/{sha256}"}, "times": 1, )"
               R"("bytesPerSecond": 8192})");
    }
};

// A job held mid-write in a share that stopped answering is given up on once the share has been
// silent for the bound: it fails saying why and keeps its place, and the job queued behind it
// into the local folder ends done within the bound and a margin.
TEST_F(QueueStuckWhileWriting, AJobHeldInTheShareFailsAfterTheBoundAndTheNextOneIsDone) {
    claim("pocket-orbit");
    ASSERT_EQ(queue("enqueue", {"--library", stuck_.string(), "--games", "quiet-harbor"}).status,
              0);
    ASSERT_EQ(queue("enqueue", {"--library", local_.string(), "--games", "pocket-orbit"}).status,
              0);
    const fs::path staging = stuck_ / "quiet-harbor" / ".tovrin" / "staging" / "files";
    std::vector<std::string> args = run_args(stuck_, "1500");
    args.insert(args.end(), {"--connections", "1"});
    Started run(args, root_ / "run.out", root_ / "run.err");
    ASSERT_TRUE(core::testing::eventually([&] { return has_entries(staging); }))
        << "the job into the share did not start writing\n"
        << run.err();
    drive_.stop();
    wait_held(run);
    const auto held = std::chrono::steady_clock::now();

    const bool ended = printed_its_end(run, std::chrono::seconds(60));
    const auto waited = std::chrono::steady_clock::now() - held;
    EXPECT_TRUE(ended) << "the run waited for its job held in the folder that doesn't answer";
    EXPECT_LT(waited, std::chrono::milliseconds(1500) + std::chrono::seconds(20));
    // Read while the share is still stopped: what the run recorded, not what the held work
    // might write once it wakes.
    auto file = download::read_queue_file(read_file(data_ / "downloads" / "queue.json"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->jobs.size(), 2u);
    EXPECT_EQ(file->jobs[0].gameSlug, "quiet-harbor");
    EXPECT_EQ(file->jobs[0].status, download::JobStatus::failed) << run.err();
    EXPECT_EQ(file->jobs[0].error ? file->jobs[0].error->message : "", not_answering());
    EXPECT_EQ(file->jobs[1].status, download::JobStatus::done) << run.err();
    EXPECT_TRUE(fs::is_regular_file(local_ / "pocket-orbit" / "start.sh"));
    drive_.resume();
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(job("quiet-harbor").status, download::JobStatus::failed);
}

// A note of the same game that the run never acts on (its job into the local folder, which the
// run doesn't list, cancelled) beside the game's job into the share, held mid-write: the job fails
// at the bound, and the run ends then, with the share still stopped and the note kept.
TEST_F(QueueStuckWhileWriting, ARunEndsAtTheBoundBesideANoteOfItsGameItNeverActsOn) {
    ASSERT_EQ(queue("enqueue", {"--library", local_.string(), "--games", "quiet-harbor"}).status,
              0);
    ASSERT_EQ(queue("cancel", {"--id", "1"}).status, 0);
    ASSERT_EQ(queue("enqueue", {"--library", stuck_.string(), "--games", "quiet-harbor"}).status,
              0);
    const fs::path notes = data_ / "downloads" / "staging-to-discard.json";
    ASSERT_TRUE(fs::exists(notes));
    const fs::path staging = stuck_ / "quiet-harbor" / ".tovrin" / "staging" / "files";
    std::vector<std::string> args = run_args(stuck_, "1500");
    args.insert(args.end(), {"--connections", "1"});
    Started run(args, root_ / "run.out", root_ / "run.err");
    ASSERT_TRUE(core::testing::eventually([&] { return has_entries(staging); }))
        << "the job into the share did not start writing\n"
        << run.err();
    drive_.stop();
    wait_held(run);
    const auto held = std::chrono::steady_clock::now();

    const bool ended = printed_its_end(run, std::chrono::seconds(30));
    const auto waited = std::chrono::steady_clock::now() - held;
    EXPECT_TRUE(ended) << "the run waited for the share over a note it never acts on";
    EXPECT_LT(waited, std::chrono::milliseconds(1500) + std::chrono::seconds(20));
    const download::Job held_job = last_job("quiet-harbor");
    EXPECT_EQ(held_job.status, download::JobStatus::failed) << run.err();
    EXPECT_EQ(held_job.error ? held_job.error->message : "", not_answering());
    auto kept = download::read_queue_file(read_file(notes));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->jobs.size(), 1u);
    EXPECT_EQ(kept->jobs[0].library, local_.string());
    drive_.resume();
    EXPECT_EQ(run.wait(), 0) << run.err();
}

// A share whose daemon is itself held: the share (a FUSE drive that takes each call on a thread
// of its own, as a network share's client does) stands over a folder of a second FUSE drive, the
// one that stops answering. A write of the run then waits for an answer that the share's daemon
// has taken and can't give, which no signal cuts short: the run's process can't be reaped until
// the drive below answers, as with a network share whose server went down in the middle of a
// write. Only the first chunk body comes slowly, so the job into the share is caught writing it.
class QueueShareHoldsAWrite : public QueueStuckMidJob {
  protected:
    void SetUp() override {
        for (const auto* drive : {&upper_, &below_}) {
            if (!drive->mounted()) {
                TOVRIN_FIXTURE_UNAVAILABLE(drive->error());
            }
        }
        set_up(R"({"match": {"route": "/storage/chunks/{sha256}"}, "times": 1, )"
               R"("bytesPerSecond": 8192})");
    }
    void answer_again() override { below_.resume(); }

    // The run into the share; before the drives, so that it is waited for only once the drive
    // below answers again, whatever ends the test.
    std::optional<Started> run_;
    core::testing::StuckDrive upper_{root_ / "upper-store", root_ / "upper",
                                     core::testing::StuckDrive::Calls::each_on_a_thread};
    // Made after the share, over the folder the share shows as its "games"; gone first.
    core::testing::StuckDrive below_{root_ / "below", root_ / "upper-store" / "games"};
    const fs::path held_ = root_ / "upper" / "games";
};

// A run ended on SIGTERM while the share holds one of its writes lets go of the queue as its
// main thread ends, though its process lives on: with the share still held, the next process
// pauses that job and installs a game into the local folder. The held work, once it wakes, writes
// nothing more into the queue.
TEST_F(QueueShareHoldsAWrite, ARunEndedWhileItsWriteIsHeldLeavesTheQueueToTheNextProcess) {
    claim("pocket-orbit");
    ASSERT_EQ(queue("enqueue", {"--library", held_.string(), "--games", "quiet-harbor"}).status, 0);
    // The slow chunk's first bytes written: blocks in a file the staging made at full size (a
    // hole until written), seen in the drive below's own folder.
    const fs::path staging = root_ / "below" / "quiet-harbor" / ".tovrin" / "staging" / "files";
    const auto writing = [&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            struct stat st {};
            if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks > 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> args = run_args(held_, "600000");
    args.insert(args.end(), {"--connections", "1"});
    Started& run = run_.emplace(args, root_ / "run.out", root_ / "run.err");
    ASSERT_TRUE(core::testing::eventually(writing))
        << "the job into the share did not start writing\n"
        << run.err();
    below_.stop();
    wait_held(run);
    run.signal(SIGTERM);
    ASSERT_TRUE(printed_its_end(run, std::chrono::seconds(20)))
        << "the run waited for its job held in the share\n"
        << run.err();
    // Else the process was reaped, and its end, not the run, let go of the queue.
    ASSERT_FALSE(run.wait_for(std::chrono::milliseconds(500)))
        << "nothing kept the run's process: it wasn't held in the share\n"
        << run.err();

    const Ran pause =
        guarded("the pause beside the held run", action("pause", {"--id", "1", "--wait", "2"}));
    ASSERT_EQ(pause.status, 0) << pause.out;
    const Ran enqueue = guarded("the enqueue beside the held run",
                                action("enqueue", {"--library", local_.string(), "--games",
                                                   "pocket-orbit", "--wait", "2"}));
    ASSERT_EQ(enqueue.status, 0) << enqueue.out;
    const Ran installed = guarded("the run into the local folder", run_args(local_, "1500"));
    EXPECT_EQ(installed.status, 0) << installed.out;
    EXPECT_EQ(job("pocket-orbit").status, download::JobStatus::done) << installed.out;
    EXPECT_TRUE(fs::is_regular_file(local_ / "pocket-orbit" / "start.sh"));

    const std::string left = read_file(data_ / "downloads" / "queue.json");
    below_.resume();
    EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::optional(0)) << run.err();
    EXPECT_EQ(read_file(data_ / "downloads" / "queue.json"), left);
    EXPECT_EQ(job("quiet-harbor").status, download::JobStatus::paused);
}

// The game's folder is a share of its own, mounted at its place in the local library folder,
// whose listing goes on answering while the job is held in the share.
class QueueOwnShare : public QueueStuckWhileWriting {
  protected:
    void SetUp() override {
        if (!game_share_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(game_share_.error());
        }
        QueueStuckWhileWriting::SetUp();
    }

    core::testing::StuckDrive game_share_{root_ / "game-share", local_ / "quiet-harbor"};
};

// The job is judged by its own write into the share, which gets no answer: it fails once that
// call has waited the bound, and the job behind it, into the same local library folder, runs to
// done while the share is still stopped.
TEST_F(QueueOwnShare, AJobHeldInItsGamesOwnShareFailsAtTheBoundAndTheNextOneRuns) {
    claim("pocket-orbit");
    ASSERT_EQ(queue("enqueue", {"--library", local_.string(), "--games", "quiet-harbor"}).status,
              0);
    ASSERT_EQ(queue("enqueue", {"--library", local_.string(), "--games", "pocket-orbit"}).status,
              0);
    const fs::path staging = root_ / "game-share" / ".tovrin" / "staging" / "files";
    std::vector<std::string> args = run_args(local_, "1500");
    args.insert(args.end(), {"--connections", "1"});
    Started run(args, root_ / "run.out", root_ / "run.err");
    ASSERT_TRUE(core::testing::eventually([&] { return has_entries(staging); }))
        << "the job into the share did not start writing\n"
        << run.err();
    game_share_.stop();
    wait_held(run);

    const bool ended = printed_its_end(run, std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "the run waited for its job held in the game's share";
    auto file = download::read_queue_file(read_file(data_ / "downloads" / "queue.json"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->jobs.size(), 2u);
    EXPECT_EQ(file->jobs[0].status, download::JobStatus::failed) << run.err();
    EXPECT_EQ(file->jobs[0].error ? file->jobs[0].error->message : "", not_answering(local_));
    EXPECT_EQ(file->jobs[1].status, download::JobStatus::done) << run.err();
    EXPECT_TRUE(fs::is_regular_file(local_ / "pocket-orbit" / "start.sh"));
    game_share_.resume();
    EXPECT_EQ(run.wait(), 0) << run.err();
}

// A change the data disk cannot take: the driver says so with the failure's kind once.
TEST(QueueDriver, AQueueTheDiskCannotTakeSaysItsKindOnce) {
    TempDir temp;
    const fs::path data = temp.path() / "data";
    SmallDisk disk(data / "downloads", 256 * 1024, 0700);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    const auto enqueue = [&](const std::string& games) {
        return std::vector<std::string>{"queue",
                                        "--action",
                                        "enqueue",
                                        "--data",
                                        data.string(),
                                        "--library",
                                        (temp.path() / "games").string(),
                                        "--games",
                                        games};
    };
    ASSERT_EQ(run_engine(enqueue("quiet-harbor")).status, 0);
    ASSERT_TRUE(disk.fill());
    Started refused(enqueue("ember-trail"), temp.path() / "out", temp.path() / "err");
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_TRUE(refused.err().starts_with("io: the download queue could not be saved in " +
                                          (data / "downloads" / "queue.json").string() +
                                          ", so nothing was changed: No space left on device"))
        << refused.err();
}

}  // namespace
