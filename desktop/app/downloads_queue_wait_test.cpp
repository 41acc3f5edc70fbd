// The launcher started while the engine driver (tovrin-engine queue --action run, downloading
// slowly from the reference server) holds the download queue: the ready step's wait for the
// queue holds no command of any plugin, the downloads commands say "starting" while it waits and
// "queue-busy" after, and once the driver lets go the next command takes the queue with what
// the driver left.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

TEST(DownloadsQueueWait, WhileTheEngineHoldsTheQueueOnlyTheDownloadsWait) {
    TempDir temp;
    // Slow chunk bodies keep the driver's job downloading until the test ends it.
    const fs::path faults = temp.path() / "faults.json";
    std::ofstream(faults)
        << R"({"match": {"route": "/storage/chunks/{sha256}"}, "bytesPerSecond": 8192})";
    auto server = RefServerProcess::start({"--data", (temp.path() / "server").string(), "--key-dir",
                                           tovrin::build_config::dev_key_dir, "--demo", "--faults",
                                           faults.string()});
    if (!server) {
        TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start: " + server.error());
    }

    Plugin p("", "", false);
    const fs::path data = p.home.app_dir();
    const fs::path library = temp.path() / "games";
    fs::create_directories(library);
    auto queue_args = [&](const std::string& action, std::vector<std::string> more) {
        std::vector<std::string> args{"queue", "--action", action, "--data", data.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto queued = engine_test::run_engine(
        queue_args("enqueue", {"--library", library.string(), "--games", "quiet-harbor"}));
    ASSERT_EQ(queued.status, 0) << queued.out;
    engine_test::Started engine(
        queue_args("run", {"--api", server->base_url(), "--ca", server->ca_file(), "--library",
                           library.string(), "--connections", "1"}),
        temp.path() / "engine.out", temp.path() / "engine.err");
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(eventually([&] {
        return fs::is_directory(library / "quiet-harbor" / ".tovrin" / "staging");
    })) << engine.err();

    ASSERT_TRUE(p.l->app->ready());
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
    ASSERT_TRUE(
        eventually([&] { return !p.call("queue").json.starts_with(R"({"code":"starting")"); }));
    EXPECT_EQ(p.call("queue"), (shell::Reply{false, busy}));
    EXPECT_EQ(p.call("enqueue_install", R"({"gameSlug":"ember-trail"})"),
              (shell::Reply{false, busy}));
    EXPECT_TRUE(shell::call(*p.l->app, "plugin:settings|get_settings").ok);
    EXPECT_FALSE(p.downloads().started());

    // The driver lets go (its job back in the queue); the next command takes the queue as the
    // ready step would have, with the driver's jobs.
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0) << engine.err();
    const json::Value jobs = p.value("queue");
    ASSERT_TRUE(jobs.is_array());
    ASSERT_EQ(jobs.as_array().size(), 1u);
    EXPECT_EQ(text_of(jobs.as_array()[0], "gameSlug"), "quiet-harbor");
    EXPECT_TRUE(p.downloads().started());
    EXPECT_FALSE(p.downloads().waiting_for_queue());
}

}  // namespace
}  // namespace tovrin_launcher_lib
