// The launcher started while the engine driver (tovrin-engine queue --action run, downloading
// slowly from the reference server) holds the download queue: the ready step's wait for the
// queue holds no command of any plugin, the downloads commands say "starting" while it waits and
// "queue-busy" after, and once the driver lets go the launcher takes the queue with what the
// driver left and runs its job, without waiting for a command.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "downloads_plugin_fixture.h"
#include "engine_child.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"

namespace tovrin_launcher_lib {
namespace {

using namespace downloads_testing;
using core::testing::RefServerProcess;
using core::testing::TempDir;

constexpr const char* busy =
    R"({"code":"queue-busy","message":"another Tovrin Launcher process is using the download )"
    R"(queue; try again once it has ended"})";

// The driver running the launcher's queue (its job downloading slowly), then the launcher,
// not signed in, ready.
class DownloadsQueueWait : public ::testing::Test {
  protected:
    void SetUp() override {
        // Slow chunk bodies keep the driver's job downloading until the test ends it.
        const fs::path faults = temp.path() / "faults.json";
        std::ofstream(faults)
            << R"({"match": {"route": "/storage/chunks/{sha256}"}, "bytesPerSecond": 8192})";
        auto started = RefServerProcess::start({"--data", (temp.path() / "server").string(),
                                                "--key-dir", tovrin::build_config::dev_key_dir,
                                                "--demo", "--faults", faults.string()});
        if (!started) {
            TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start: " + started.error());
        }
        server.emplace(std::move(*started));

        p = std::make_unique<Plugin>("", "", false);
        const fs::path library = temp.path() / "games";
        fs::create_directories(library);
        const auto queued = engine_test::run_engine(
            queue_args("enqueue", {"--library", library.string(), "--games", "quiet-harbor"}));
        ASSERT_EQ(queued.status, 0) << queued.out;
        engine.emplace(queue_args("run", {"--api", server->base_url(), "--ca", server->ca_file(),
                                          "--library", library.string(), "--connections", "1"}),
                       temp.path() / "engine.out", temp.path() / "engine.err");
        ASSERT_TRUE(engine->started());
        ASSERT_TRUE(eventually([&] {
            return fs::is_directory(library / "quiet-harbor" / ".tovrin" / "staging");
        })) << engine->err();
        ASSERT_TRUE(p->l->app->ready());
    }
    std::vector<std::string> queue_args(const std::string& action,
                                        std::vector<std::string> more) const {
        std::vector<std::string> args{"queue", "--action", action, "--data",
                                      p->home.app_dir().string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // Until the ready step's wait has reached its bound.
    bool bound_passed() {
        return eventually(
            [&] { return !p->call("queue").json.starts_with(R"({"code":"starting")"); });
    }

    TempDir temp;
    std::optional<RefServerProcess> server;
    std::unique_ptr<Plugin> p;
    std::optional<engine_test::Started> engine;
};

TEST_F(DownloadsQueueWait, WhileTheEngineHoldsTheQueueOnlyTheDownloadsWait) {
    Plugin& p = *this->p;
    // Every plugin answers while the ready step still waits for the queue.
    for (const char* command :
         {"plugin:settings|ping", "plugin:settings|get_settings", "plugin:account|ping",
          "plugin:play|ping", "plugin:update|ping", "plugin:downloads|ping",
          "plugin:downloads|list_libraries", "plugin:downloads|installed_games"}) {
        const shell::Reply reply = shell::call(*p.l->app, command);
        EXPECT_TRUE(reply.ok) << command << ": " << reply.json;
    }
    EXPECT_TRUE(p.downloads().waiting_for_queue());
    EXPECT_EQ(p.call("queue"), (shell::Reply{false, starting}));
    EXPECT_EQ(p.call("cancel", R"({"id":1})"), (shell::Reply{false, starting}));

    // The wait ends at its bound; then the downloads say why, and the others still answer.
    ASSERT_TRUE(bound_passed());
    EXPECT_EQ(p.call("queue"), (shell::Reply{false, busy}));
    EXPECT_EQ(p.call("enqueue_install", R"({"gameSlug":"ember-trail"})"),
              (shell::Reply{false, busy}));
    EXPECT_TRUE(shell::call(*p.l->app, "plugin:settings|get_settings").ok);
    EXPECT_FALSE(p.downloads().started());

    // The driver lets go (its job back in the queue) long after the bound: the launcher takes
    // the queue by itself, as the ready step would have, and runs the driver's job without any
    // downloads command (this launcher is not signed in, so the job asks for its build and
    // fails).
    engine->signal(SIGTERM);
    EXPECT_EQ(engine->wait(), 0) << engine->err();
    std::vector<download::Job> jobs;
    EXPECT_TRUE(eventually([&] {
        auto queue = p.downloads().started();
        jobs = queue ? queue->list() : std::vector<download::Job>{};
        return jobs.size() == 1 && jobs[0].status == download::JobStatus::failed;
    }));
    ASSERT_EQ(jobs.size(), 1u) << "the queue was not taken";
    EXPECT_EQ(jobs[0].gameSlug, "quiet-harbor");
    ASSERT_TRUE(jobs[0].error);
    EXPECT_EQ(jobs[0].error->code, "not-signed-in");
    EXPECT_FALSE(p.downloads().waiting_for_queue());
    EXPECT_EQ(text_of(p.value("queue").as_array()[0], "status"), "failed");
}

// The exit ends the launcher's wait for the queue also once it has gone on past its bound, and
// the launcher then leaves the queue to the driver.
TEST_F(DownloadsQueueWait, TheExitEndsTheWaitPastItsBound) {
    ASSERT_TRUE(bound_passed());
    p->l->app->shutdown();
    EXPECT_FALSE(p->downloads().started());
    engine->signal(SIGTERM);
    EXPECT_EQ(engine->wait(), 0) << engine->err();
    EXPECT_FALSE(p->downloads().started());
}

}  // namespace
}  // namespace tovrin_launcher_lib
