// Two tovrin-engine queue processes on one data folder, against the reference server with its
// chunks sent slowly: while one runs a job, another's cancel is refused instead of acting on a
// copy of the queue that the runner is about to overwrite, and an enqueue waits for the runner
// to let go and then adds to the file the runner left. No command is lost and the running
// job's staging stays.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_child.h"
#include "fetch/queue_records.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::read_file;
using core::testing::RefServerProcess;
using core::testing::TempDir;
using engine_test::Ran;
using engine_test::run_engine;
using engine_test::Started;

constexpr std::string_view busy_sentence =
    "queue-busy: another Tovrin Launcher process is using the download queue";

// True once `ready` holds; false after `bound`.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

class QueueProcesses : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_ = std::make_unique<TempDir>();
        // Slow chunk bodies keep a job downloading until the test ends it.
        const fs::path faults = data_->path() / "faults.json";
        std::ofstream(faults)
            << R"({"match": {"route": "/storage/chunks/{sha256}"}, "bytesPerSecond": 8192})";
        auto started = RefServerProcess::start({"--data", (data_->path() / "server").string(),
                                                "--key-dir", tovrin::build_config::dev_key_dir,
                                                "--demo", "--faults", faults.string()});
        if (started) {
            server_ = std::make_unique<RefServerProcess>(std::move(*started));
        } else {
            start_error_ = started.error();
        }
    }
    static void TearDownTestSuite() {
        server_.reset();
        data_.reset();
    }
    void SetUp() override {
        if (!server_) {
            TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start: " + start_error_);
        }
        fs::create_directories(library_);
    }

    std::vector<std::string> queue(const std::string& action,
                                   std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"queue", "--action", action, "--data", data_dir_.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    Started start(const std::string& name, const std::vector<std::string>& args) const {
        return Started(args, temp_ / (name + ".out"), temp_ / (name + ".err"));
    }

    TempDir temp_;
    fs::path data_dir_ = temp_ / "data";
    fs::path library_ = temp_ / "games";
    static inline std::unique_ptr<TempDir> data_;
    static inline std::unique_ptr<RefServerProcess> server_;
    static inline std::string start_error_;
};

TEST_F(QueueProcesses, ASecondProcessWaitsOrRefusesAndNoCommandIsLost) {
    const Ran queued =
        run_engine(queue("enqueue", {"--library", library_.string(), "--games", "quiet-harbor"}));
    ASSERT_EQ(queued.status, 0) << queued.out;

    Started runner =
        start("run", queue("run", {"--api", server_->base_url(), "--ca", server_->ca_file(),
                                   "--library", library_.string(), "--connections", "2"}));
    ASSERT_TRUE(runner.started());
    const fs::path staging = library_ / "quiet-harbor" / ".tovrin" / "staging";
    ASSERT_TRUE(wait_until([&] { return fs::is_directory(staging); }, 120s)) << runner.err();

    // The job runs in the other process: its cancel there is not this process's to act on.
    Started cancel = start("cancel", queue("cancel", {"--id", "1", "--wait", "1"}));
    EXPECT_EQ(cancel.wait(), 1) << cancel.out();
    EXPECT_NE(cancel.err().find(busy_sentence), std::string::npos) << cancel.err();
    EXPECT_TRUE(fs::is_directory(staging));

    // An enqueue that may wait long enough waits for the runner and then adds to its file.
    Started enqueue = start("enqueue", queue("enqueue", {"--library", library_.string(), "--games",
                                                         "ember-trail", "--wait", "600"}));
    EXPECT_TRUE(enqueue.wait_for_err("waiting", 120s)) << enqueue.err();
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.wait(), 0) << runner.err();
    EXPECT_EQ(enqueue.wait(), 0) << enqueue.err();

    auto file = download::read_queue_file(read_file(data_dir_ / "downloads" / "queue.json"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->jobs.size(), 2u) << read_file(data_dir_ / "downloads" / "queue.json");
    EXPECT_EQ(file->jobs[0].gameSlug, "quiet-harbor");
    EXPECT_EQ(file->jobs[0].status, download::JobStatus::queued);  // starts again next run
    EXPECT_EQ(file->jobs[1].gameSlug, "ember-trail");
    EXPECT_EQ(file->jobs[1].status, download::JobStatus::queued);
    EXPECT_EQ(file->jobs[1].id, 2u);
    EXPECT_TRUE(fs::is_directory(staging));  // its part files wait for the next run
}

// Two games cancelled before they ran, queue.json removed between them, so both jobs had id 1:
// the run after discards the staging of each (the notes of both stay until then), also with no
// job left to run.
TEST(QueueNotesOfOneId, ARunDiscardsEachCancelledGamesStaging) {
    const TempDir temp;
    const fs::path data = temp / "data";
    const fs::path library = temp / "games";
    const std::vector<std::string> games{"quiet-harbor", "ember-trail"};
    for (const auto& game : games) {
        fs::create_directories(library / game / ".tovrin" / "staging");
        std::ofstream(library / game / ".tovrin" / "staging" / "part") << "partial download";
        const auto queue = [&](const std::string& action, std::vector<std::string> more) {
            std::vector<std::string> args{"queue", "--action", action, "--data", data.string()};
            args.insert(args.end(), more.begin(), more.end());
            return run_engine(args);
        };
        const Ran queued = queue("enqueue", {"--library", library.string(), "--games", game});
        ASSERT_EQ(queued.status, 0) << queued.out;
        const Ran cancelled = queue("cancel", {"--id", "1"});
        ASSERT_EQ(cancelled.status, 0) << cancelled.out;
        fs::remove(data / "downloads" / "queue.json");
    }

    // No job is left to run: the address is never asked.
    const Ran ran = run_engine({"queue", "--action", "run", "--data", data.string(), "--library",
                                library.string(), "--api", "http://127.0.0.1:9"});

    EXPECT_EQ(ran.status, 0) << "the run did not end by itself (an abort?)";
    for (const auto& game : games) {
        EXPECT_FALSE(fs::exists(library / game / ".tovrin")) << game << "'s staging was left";
    }
    EXPECT_FALSE(fs::exists(data / "downloads" / "staging-to-discard.json"))
        << read_file(data / "downloads" / "staging-to-discard.json");
}

}  // namespace
