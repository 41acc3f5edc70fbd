// The downloads plugin's jobs: counted for the updater, failing without the account service,
// installing a game of the reference server through the account plugin, and waiting while
// offline mode is on.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "api/plain_client.h"
#include "downloads_plugin_fixture.h"
#include "net/http_client.h"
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

// Started with offline mode on over a queue.json of the version before: the cancelled download
// it held reads without the reason that version kept, a failure's error stays, and the queued
// job says what it waits for, in the answer and the file.
TEST(DownloadsPlugin, StartedOfflineEachWaitingJobSaysWhyAndNoCancelKeepsIt) {
    const download::JobError held{"offline-mode", "Offline mode is on. Turn it off to do this."};
    const download::JobError failure{"network", "network: reset"};
    const fs::path games = "/nowhere/games";
    auto cancelled = job(1, "held-game", games, download::JobStatus::cancelled);
    cancelled.error = held;
    auto failed = job(2, "failed-game", games, download::JobStatus::cancelled);
    failed.error = failure;
    const auto waiting = job(3, "waiting-game", games, download::JobStatus::queued);
    Plugin p(R"({"schemaVersion":1,"account":{"offlineMode":true}})",
             queue_file_with({cancelled, failed, waiting}));
    const auto error_of = [](const json::Value& jobs, std::size_t at) {
        const json::Value* error = jobs.as_array()[at].find("error");
        return error != nullptr ? json::write(*error) : "none";
    };
    const std::string reason = R"({"code":"offline-mode","message":")" + held.message + R"("})";
    const json::Value jobs = p.value("queue");
    ASSERT_EQ(jobs.as_array().size(), 3u) << json::write(jobs);
    EXPECT_EQ(error_of(jobs, 0), "null");
    EXPECT_EQ(error_of(jobs, 1), R"({"code":"network","message":"network: reset"})");
    EXPECT_EQ(error_of(jobs, 2), reason);
    const auto stored = download::read_queue_file(*fsutil::read_text(p.queue_file(), 1 << 20));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->jobs[2].error.value_or(download::JobError{}).message, held.message);
    p.l->app->shutdown();
}

// The reference server's chunks of its build of `slug` (linux-x64, stable) with their sizes.
std::map<std::string, std::uint64_t> chunks_of(const fs::path& server_data,
                                               const std::string& slug) {
    std::map<std::string, std::uint64_t> sizes;
    const auto channels = json::parse(core::testing::read_file(server_data / "channels.json"));
    const json::Value* game = channels ? channels->find(slug) : nullptr;
    const json::Value* platform = game ? game->find("linux-x64") : nullptr;
    const json::Value* build = platform ? platform->find("stable") : nullptr;
    if (build == nullptr || !build->is_string()) {
        ADD_FAILURE() << "no stable build of " << slug;
        return sizes;
    }
    const auto record = json::parse(core::testing::read_file(
        server_data / "builds" / (std::string(build->as_string()) + ".json")));
    const json::Value* listed = record ? record->find("chunkSizes") : nullptr;
    if (listed == nullptr || !listed->is_object()) {
        ADD_FAILURE() << "no chunk sizes of " << slug;
        return sizes;
    }
    for (const auto& member : listed->as_object()) {
        sizes[std::string(member.name())] = member.value.as_u64();
    }
    return sizes;
}

// Offline mode switched on mid-download: the job waits, saying why, with what it wrote kept;
// switched off, it goes on by itself and the server sends no byte of the game twice. The
// largest chunk is cut short once (its first bytes written and recorded), and its retry is held
// before any byte, so the switch meets the download at a known place.
TEST(DownloadsPlugin, OfflineModeHoldsARunningDownloadAndOnlineResumesItWithNoByteTwice) {
    core::testing::TempDir server_data;
    auto server =
        core::testing::RefServerProcess::start({"--demo", "--data", server_data.path().string(),
                                                "--key-dir", tovrin::build_config::dev_key_dir});
    ASSERT_TRUE(server) << server.error();
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    auto control_client = api::build_plain_client(20s, false);
    ASSERT_TRUE(control_client);
    const auto control = [&](std::string_view path, std::optional<std::string> body = {}) {
        net::HttpRequest request{body ? net::Method::post : net::Method::get,
                                 server->base_url() + std::string(path),
                                 {},
                                 std::move(body)};
        if (request.body) {
            request.headers.push_back({"content-type", "application/json"});
        }
        auto answer = control_client->send(request);
        EXPECT_TRUE(answer);
        if (!answer) {
            return json::Value();
        }
        auto value = json::parse(answer->body);
        return value ? std::move(*value) : json::Value();
    };
    const auto stat = [&](std::string_view counter) {
        const json::Value stats = control("/__control/stats");
        const json::Value* found = stats.find(counter);
        return found != nullptr ? *found : json::Value();
    };

    // One connection: when the held retry waits, no other chunk is on its way.
    Plugin p(R"({"schemaVersion":1,"downloadConnections":1,"account":{"issuer":")" +
                 server->base_url() + R"(/idp","apiUrl":")" + server->base_url() + R"(/"}})",
             "", false);
    start_signed_in_as_alice(p);
    auto activity = p.l->app->state<update::Activity>();
    ASSERT_NE(activity, nullptr);
    p.start();
    ASSERT_TRUE(shell::call(*p.l->app, "plugin:account|claim", R"({"slug":"ember-trail"})").ok);

    const auto chunks = chunks_of(server_data.path(), "ember-trail");
    ASSERT_FALSE(chunks.empty());
    const auto largest = std::ranges::max_element(
        chunks, [](const auto& a, const auto& b) { return a.second < b.second; });
    constexpr std::uint64_t cut_at = 300'000;
    ASSERT_GT(largest->second, cut_at);
    control("/__control/faults", R"({"rules":[{"match":{"chunk":")" + largest->first +
                                     R"("},"times":1,"closeAfterBytes":)" + std::to_string(cut_at) +
                                     R"(},{"match":{"chunk":")" + largest->first +
                                     R"("},"times":1,"latencyMs":120000}]})");

    ASSERT_TRUE(p.call("enqueue_install", R"({"gameSlug":"ember-trail"})").ok);
    ASSERT_TRUE(eventually([&] {
        const json::Value applied = stat("faultsApplied");
        return applied.is_number() && applied.as_u64() == 2;
    }));

    ASSERT_TRUE(shell::call(*p.l->app, "plugin:account|set_offline_mode", R"({"on":true})").ok);
    json::Value job;
    const bool waits = eventually([&] {
        job = p.value("queue").as_array()[0];
        return text_of(job, "status") != "running";
    });
    ASSERT_TRUE(waits) << "still downloading while offline: " << json::write(job);
    EXPECT_EQ(text_of(job, "status"), "queued") << json::write(job);
    ASSERT_NE(job.find("error"), nullptr) << json::write(job);
    EXPECT_EQ(json::write(*job.find("error")),
              R"({"code":"offline-mode","message":"Offline mode is on. Turn it off to do this."})");
    // Its work has stopped, and nothing starts it again while offline.
    EXPECT_TRUE(eventually([&] { return activity->active_downloads.load() == 0; }));
    EXPECT_EQ(text_of(p.value("queue").as_array()[0], "status"), "queued");

    ASSERT_TRUE(shell::call(*p.l->app, "plugin:account|set_offline_mode", R"({"on":false})").ok);
    job = finished_job(p);
    ASSERT_EQ(text_of(job, "status"), "done") << json::write(job);
    EXPECT_TRUE(fs::is_regular_file(p.games() / "ember-trail" / "start.sh"));

    // Every chunk came once, the cut one in two parts: before the cut and the rest. Read from
    // the server's log of chunk requests, piece by piece: each chunk's pieces follow each other
    // from its first byte to its last. And no request is left open, the retry held when offline
    // mode came among them (the launcher left it), so no piece can come a second time later.
    json::Value pieces;
    const bool none_open = eventually([&] {
        pieces = stat("chunkPieces");
        return pieces.is_array() && std::ranges::none_of(pieces.as_array(), [](const auto& piece) {
                   return text_of(piece, "end") == "open";
               });
    });
    ASSERT_TRUE(none_open) << "a chunk request is still open: " << json::write(pieces);
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> sent;
    for (const json::Value& piece : pieces.as_array()) {
        const json::Value* from = piece.find("from");
        const std::uint64_t bytes = piece.find("sent")->as_u64();
        if (from != nullptr && from->is_number() && bytes > 0) {
            sent[text_of(piece, "chunk")].emplace_back(from->as_u64(), bytes);
        }
    }
    for (const auto& [sha, size] : chunks) {
        auto& got = sent[sha];
        std::ranges::sort(got);
        std::uint64_t next = 0;
        for (const auto& [from, bytes] : got) {
            EXPECT_EQ(from, next) << sha
                                  << (from < next ? ": sent twice from byte "
                                                  : ": a gap before byte ")
                                  << from << " (" << bytes << " bytes)";
            next = std::max(next, from + bytes);
        }
        EXPECT_EQ(next, size) << sha << (sha == largest->first ? " (cut)" : "");
    }
    p.l->app->shutdown();
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tovrin_launcher_lib
