// tovrin-engine's queue run with offline mode on in the data folder's settings.json, against the
// reference server: as in the launcher, the install waits in the queue saying why, nothing of
// the game is written, and the run ends.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

// Two engine processes share one data folder: the first enqueues a job, the second gets the chance
// to install it. The verdict comes from exit codes, the library folder and queue.json; captured
// output only explains failures.
TEST(QueueOfflineMode, ARunInstallsNothingWhileSettingsHoldOfflineMode) {
    const TempDir temp;
    auto server = RefServerProcess::start({"--data", (temp / "server").string(), "--key-dir",
                                           tovrin::build_config::dev_key_dir, "--demo"});
    if (!server) {
        TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start: " + server.error());
    }
    const fs::path data = temp / "data";
    const fs::path library = temp / "games";
    fs::create_directories(data);
    fs::create_directories(library);
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // either engine process starts.
    std::ofstream(data / "settings.json")
        << R"({"schemaVersion": 1, "account": {"offlineMode": true}})";
    // Both actions get the same --data, which is how the run finds the enqueued job; for "enqueue"
    // the list begins queue --action enqueue --data, then the extras follow.
    const auto queue = [&](const std::string& action, std::vector<std::string> more) {
        std::vector<std::string> args{"queue", "--action", action, "--data", data.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Ran queued =
        run_engine(queue("enqueue", {"--library", library.string(), "--games", "quiet-harbor"}));
    ASSERT_EQ(queued.status, 0) << queued.out;

    // The run gets the live server's URL and CA file, so a missing server address cannot be why
    // nothing installs.
    Started run(queue("run", {"--api", server->base_url(), "--ca", server->ca_file(), "--library",
                              library.string()}),
                temp / "run.out", temp / "run.err");
    ASSERT_TRUE(run.started());
    // An empty result means the process had not ended within 120 seconds, so it is asserted before
    // being dereferenced.
    const auto ended = run.wait_for(120s);
    ASSERT_TRUE(ended) << "the run did not end: " << run.err();
    EXPECT_EQ(*ended, 0) << run.err();

    // A dropped or failed job would also leave this folder absent, hence the checks on the stored
    // job below.
    EXPECT_FALSE(fs::exists(library / "quiet-harbor")) << run.err();
    auto file = download::read_queue_file(read_file(data / "downloads" / "queue.json"));
    ASSERT_TRUE(file);
    // Exactly one job must remain, which also makes indexing jobs[0] valid.
    ASSERT_EQ(file->jobs.size(), 1u);
    EXPECT_EQ(file->jobs[0].status, download::JobStatus::queued) << run.out();
    ASSERT_TRUE(file->jobs[0].error) << run.out();
    EXPECT_EQ(file->jobs[0].error->code, "offline-mode");
}

}  // namespace
