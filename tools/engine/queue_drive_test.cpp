// tovrin-engine queue with a library folder on a drive of its own (a tmpfs, seen at the library
// folder through a bind mount the test takes away and brings back), against the reference
// server: the queue refuses the bare mount point where a job starts and at an enqueue, adding the
// folder again while the drive is away changes nothing, and the job completes on the drive once
// it is back. And the driver's report of a queue that a full data disk cannot take.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_child.h"
#include "fetch/queue_records.h"
#include "library/marks.h"
#include "testing/mounts.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"

namespace {

namespace fs = std::filesystem;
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

class QueueDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        disk_ = Mount::tmpfs(root_ / "disk", 64 << 20);
        if (!disk_.mounted()) {
            GTEST_SKIP() << "no tmpfs (" << disk_.error() << "); this test needs root";
        }
        fs::create_directories(content_);
        plug();
        auto started = RefServerProcess::start({"--data", (root_ / "server").string(), "--key-dir",
                                                tovrin::build_config::dev_key_dir, "--demo"});
        if (!started) {
            TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start: " + started.error());
        }
        server_.emplace(std::move(*started));
    }
    void plug() {
        drive_ = Mount::bind(content_, library_);
        ASSERT_TRUE(drive_.mounted()) << drive_.error();
    }
    void unplug() { ASSERT_TRUE(drive_.unmount()); }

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
    std::string refusal() const {
        return "The library folder " + library_.string() +
               " isn't there as it was when the launcher set it up; if it's on a drive that's not "
               "mounted, mount it and try again. To use the folder as it is now, take it out of "
               "your library folders (remove it, or if it's the default, make another folder the "
               "default) and then add it again.";
    }

    TempDir temp_;
    const fs::path root_ = fs::canonical(temp_.path());
    const fs::path content_ = root_ / "disk" / "content";
    const fs::path library_ = root_ / "mnt" / "games";
    const fs::path data_ = root_ / "data";
    Mount disk_;
    Mount drive_;
    std::optional<RefServerProcess> server_;
};

// The refusal's advice followed while the drive is away, then the drive back and away again.
TEST_F(QueueDrive, ABareMountPointIsRefusedWhereTheJobStartsWhateverTheAdviceFollowed) {
    // One of the player's library folders, as the launcher's add_library lists it.
    library_dirs::LibraryDirs dirs;
    dirs.libraries_file = data_ / "downloads" / "libraries.json";
    ASSERT_TRUE(library_dirs::add(dirs, library_.string()));
    ASSERT_EQ(queue("enqueue", {"--library", library_.string(), "--games", "quiet-harbor"}).status,
              0);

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
    auto again = library_dirs::add(dirs, library_.string());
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
    Started enqueue({"queue", "--action", "enqueue", "--data", data_.string(), "--library",
                     library_.string(), "--games", "pocket-orbit"},
                    root_ / "enqueue.out", root_ / "enqueue.err");
    EXPECT_EQ(enqueue.wait(), 1);
    EXPECT_EQ(enqueue.err(), "library: " + refusal() + "\n");
    EXPECT_FALSE(has_entries(library_));
}

// A change the data disk cannot take: the driver says so with the failure's kind once.
TEST(QueueDriver, AQueueTheDiskCannotTakeSaysItsKindOnce) {
    TempDir temp;
    const fs::path data = temp.path() / "data";
    SmallDisk disk(data / "downloads", 256 * 1024, 0700);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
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
