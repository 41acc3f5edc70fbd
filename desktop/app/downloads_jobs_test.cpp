// The downloads plugin's jobs: counted for the updater, failing without the account service,
// and installing a game of the reference server through the account plugin.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "downloads_plugin_fixture.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"
#include "update/activity.h"

namespace tovrin_launcher_lib {
namespace {

using namespace downloads_testing;

TEST(DownloadsPlugin, RunningJobsAreCountedForTheUpdater) {
    Plugin p("", "", false);
    // The one the update plugin registered at setup.
    auto activity = p.l->app->state<update::Activity>();
    ASSERT_NE(activity, nullptr);
    auto source = std::make_shared<HeldSource>();
    download::set_chunk_source(*p.downloads().chunk_source(), source);
    p.start();
    ASSERT_TRUE(p.call("enqueue_install", R"({"gameSlug":"held-game"})").ok);
    EXPECT_TRUE(eventually([&] { return activity->active_downloads.load() == 1; }));
    source->release();
    EXPECT_TRUE(eventually([&] { return activity->active_downloads.load() == 0; }));
}

TEST(DownloadsPlugin, WithoutTheAccountServiceAJobFailsNotSignedIn) {
    Plugin p;
    ASSERT_TRUE(p.call("enqueue_install", R"({"gameSlug":"some-game"})").ok);
    json::Value failed;
    EXPECT_TRUE(eventually([&] {
        failed = p.value("queue");
        return text_of(failed.as_array()[0], "status") == "failed";
    }));
    EXPECT_EQ(json::write(*failed.as_array()[0].find("error")),
              R"({"code":"not-signed-in","message":"not signed in"})");
}

TEST(DownloadsPlugin, InstallsAndUninstallsAGameOfTheReferenceServer) {
    core::testing::TempDir server_data;
    auto server =
        core::testing::RefServerProcess::start({"--demo", "--data", server_data.path().string(),
                                                "--key-dir", tovrin::build_config::dev_key_dir});
    ASSERT_TRUE(server) << server.error();
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    Plugin p(server_settings(*server), "", false);
    start_signed_in_as_alice(p);
    p.start();
    const shell::Reply claimed =
        shell::call(*p.l->app, "plugin:account|claim", R"({"slug":"ember-trail"})");
    ASSERT_TRUE(claimed.ok) << claimed.json;

    ASSERT_TRUE(p.call("enqueue_install", R"({"gameSlug":"ember-trail"})").ok);
    json::Value job = finished_job(p);
    ASSERT_EQ(text_of(job, "status"), "done") << json::write(job);
    const json::Value installed = p.value("installed_games");
    ASSERT_EQ(installed.as_array().size(), 1u);
    EXPECT_EQ(text_of(installed.as_array()[0], "gameSlug"), "ember-trail");
    EXPECT_EQ(text_of(installed.as_array()[0], "library"), p.games().string());
    EXPECT_TRUE(fs::is_regular_file(p.games() / "ember-trail" / "start.sh"));

    ASSERT_TRUE(p.call("enqueue_uninstall", R"({"gameSlug":"ember-trail"})").ok);
    job = finished_job(p);
    EXPECT_EQ(text_of(job, "status"), "done") << json::write(job);
    EXPECT_EQ(p.call("installed_games"), (shell::Reply{true, "[]"}));
    p.l->app->shutdown();
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tovrin_launcher_lib
