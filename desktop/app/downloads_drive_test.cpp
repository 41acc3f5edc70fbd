// The downloads plugin with a library folder on a drive of its own (a tmpfs, seen at the
// library folder through a bind mount the test takes away and brings back): a job queued there
// never writes into the bare mount point while the drive is away (also when the folder is added
// again meanwhile, as the refusal says), and completes once it is back. Installs a game of the
// reference server through the account plugin. And a library folder on a FUSE drive that stops
// answering: what waits for it, and the exit while a job is held there.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "downloads_plugin_fixture.h"
#include "install_testing/chunk_server.h"
#include "install_testing/static_source.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/refserver_process.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "tovrin/build_config.h"

namespace tovrin_launcher_lib {
namespace {

using namespace downloads_testing;
using core::testing::Mount;

// Passes every request to the account's source, except that a job for `held` waits until it
// is let go and then finds no build: a job ahead of the others in the queue.
class HoldingSource final : public download::ChunkSource {
  public:
    HoldingSource(std::shared_ptr<download::ChunkSource> source, std::string held)
        : source_(std::move(source)), held_(std::move(held)) {}
    std::expected<api::CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform platform,
        contracts::GameChannel channel) override {
        if (slug != held_) {
            return source_->current_build(slug, platform, channel);
        }
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, 20s, [&] { return release_; });
        return std::unexpected(
            download::ChunkSourceError(download::ChunkSourceErrorKinds::NotFound{}));
    }
    std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view build, std::span<const std::string> chunks) override {
        return source_->chunk_urls(build, chunks);
    }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

  private:
    std::shared_ptr<download::ChunkSource> source_;
    std::string held_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

// Passes every request to the account's source; the first current build asked for runs
// `first` before it is answered: the job has claimed its folder and not yet written there.
class FirstAskSource final : public download::ChunkSource {
  public:
    FirstAskSource(std::shared_ptr<download::ChunkSource> source, std::function<void()> first)
        : source_(std::move(source)), first_(std::move(first)) {}
    std::expected<api::CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform platform,
        contracts::GameChannel channel) override {
        if (auto first = std::exchange(first_, nullptr)) {
            first();
        }
        return source_->current_build(slug, platform, channel);
    }
    std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view build, std::span<const std::string> chunks) override {
        return source_->chunk_urls(build, chunks);
    }

  private:
    std::shared_ptr<download::ChunkSource> source_;
    std::function<void()> first_;
};

json::Value job_of(Plugin& p, std::string_view slug) {
    for (const auto& job : p.value("queue").as_array()) {
        if (text_of(job, "gameSlug") == slug) {
            return job;
        }
    }
    return json::Value();
}

// The job for `slug` once it has ended.
json::Value ended_job(Plugin& p, std::string_view slug) {
    json::Value job;
    EXPECT_TRUE(eventually([&] {
        job = job_of(p, slug);
        const std::string status = text_of(job, "status");
        return status == "done" || status == "failed";
    }));
    return job;
}

bool has_entries(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder, ec) && !fs::is_empty(folder, ec);
}

// The library folder on its drive, and the plugin signed in at the reference server, not yet
// ready: the test puts its own chunk source in front of the account's first.
class DownloadsPluginDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        disk = Mount::tmpfs(root / "disk", 64 << 20);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE("no tmpfs (" << disk.error() << "); this test needs root");
        }
        fs::create_directories(content);
        drive = Mount::bind(content, library);
        ASSERT_TRUE(drive.mounted()) << drive.error();
        auto started = core::testing::RefServerProcess::start(
            {"--demo", "--data", server_data.path().string(), "--key-dir",
             tovrin::build_config::dev_key_dir});
        ASSERT_TRUE(started) << started.error();
        server.emplace(std::move(*started));
        ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
        p = std::make_unique<Plugin>(server_settings(*server), "", false);
        start_signed_in_as_alice(*p);
        auto source = p->downloads().chunk_source()->get();
        ASSERT_TRUE(source);
        account = *source;
    }
    void TearDown() override {
        if (p && p->l) {
            p->l->app->shutdown();
        }
        ::unsetenv("SSL_CERT_FILE");
    }

    // Puts `source` in front of the account's, readies the plugin, claims ember-trail and adds
    // the drive's folder as a library folder.
    void start(std::shared_ptr<download::ChunkSource> source) {
        download::set_chunk_source(*p->downloads().chunk_source(), std::move(source));
        p->start();
        ASSERT_TRUE(
            shell::call(*p->l->app, "plugin:account|claim", R"({"slug":"ember-trail"})").ok);
        ASSERT_TRUE(p->call("add_library", R"({"path":)" + at + "}").ok);
    }
    shell::Reply install_into_drive() {
        return p->call("enqueue_install", R"({"gameSlug":"ember-trail","library":)" + at + "}");
    }
    std::string refusal() const {
        return fmt::format(
            "The library folder {} isn't there as it was when the launcher set it up; if it's on "
            "a drive that's not mounted, mount it and try again. To use the folder as it is now, "
            "take it out of your library folders (remove it, or if it's the default, make another "
            "folder the default) and then add it again.",
            library.string());
    }
    // The answer of a failed call: its code and message.
    static std::pair<std::string, std::string> failure(const shell::Reply& reply) {
        EXPECT_FALSE(reply.ok) << reply.json;
        auto parsed = json::parse(reply.json);
        return parsed ? std::pair(text_of(*parsed, "code"), text_of(*parsed, "message"))
                      : std::pair(std::string(), reply.json);
    }
    // The drive back with its mark: the failed job, resumed, completes there.
    void drive_back_and_resume(const json::Value& failed) {
        drive = Mount::bind(content, library);
        ASSERT_TRUE(drive.mounted()) << drive.error();
        const std::string id = json::write(*failed.find("id"));
        ASSERT_TRUE(p->call("resume", R"({"id":)" + id + "}").ok);
        const json::Value job = ended_job(*p, "ember-trail");
        EXPECT_EQ(text_of(job, "status"), "done") << json::write(job);
        EXPECT_TRUE(fs::is_regular_file(content / "ember-trail" / "start.sh"));
    }

    core::testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path content = root / "disk" / "content";
    const fs::path library = root / "mnt" / "games";
    const std::string at = json::write(json::Value(library.string()));
    Mount disk;
    Mount drive;
    core::testing::TempDir server_data;
    std::optional<core::testing::RefServerProcess> server;
    std::unique_ptr<Plugin> p;
    std::shared_ptr<download::ChunkSource> account;
};

// A start with a library folder on a share that stopped answering before the launcher started,
// and a job queued there: the queue is there at once, whatever that folder's recovery waits for,
// and an install into the local default folder is queued at once; the exit ends the wait.
TEST(DownloadsStuckLibrary, AStartWithAStoppedShareShowsTheQueueAtOnce) {
    DataHome outer;
    const fs::path root = fs::canonical(outer.app_dir().parent_path());
    core::testing::StuckDrive drive(root / "store", root / "share");
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const fs::path shared = root / "share" / "games";
    const fs::path local = root / "local" / "games";
    fs::create_directories(shared);
    fs::create_directories(local);
    Plugin p(R"({"schemaVersion":1,"libraryDir":)" + json::write(json::Value(local.string())) + "}",
             queue_file_with({job(1, "shared-game", shared, download::JobStatus::queued)}), false);
    Plugin::write(p.home.app_dir() / "downloads" / "libraries.json",
                  R"({"extra":[)" + json::write(json::Value(shared.string())) + "]}");
    drive.stop();
    ASSERT_TRUE(p.l->app->ready());
    // Each far below the bound of 30 s that the share's recovery waits for it.
    const auto began = std::chrono::steady_clock::now();
    shell::Reply listed;
    ASSERT_TRUE(eventually([&] {
        listed = p.call("queue");
        return !listed.json.starts_with(R"({"code":"starting")") ||
               std::chrono::steady_clock::now() - began > 10s;
    }));
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the queue waited for the share";
    auto jobs = json::parse(listed.json);
    ASSERT_TRUE(jobs && jobs->is_array() && jobs->as_array().size() == 1) << listed.json;
    EXPECT_EQ(text_of(jobs->as_array()[0], "status"), "queued");

    const auto asked = std::chrono::steady_clock::now();
    const shell::Reply queued =
        p.call("enqueue_install", R"({"gameSlug":"ember-trail","library":)" +
                                      json::write(json::Value(local.string())) + "}");
    EXPECT_TRUE(queued.ok) << queued.json;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    // The exit ends the share's wait at once, with the drive still stopped.
    const auto exiting = std::chrono::steady_clock::now();
    p.l->app->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - exiting, std::chrono::seconds(10));
}

// The default library folder on a share (a FUSE drive) whose daemon is stopped while a job
// downloads into it: 128 chunks sent slowly, a quarter chunk at a time, so that the job is still
// writing when the share stops.
class DownloadsHeldJob : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!share.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(share.error());
        }
        fs::create_directories(library);
        core::testing::trust_test_ca();
        storage.add(build, chunk);
    }

    DataHome outer;
    const fs::path root = fs::canonical(outer.app_dir().parent_path());
    core::testing::StuckDrive share{root / "store", root / "share"};
    const fs::path library = root / "share" / "games";
    static constexpr std::size_t chunk = 4096;
    const install::fixture::Build build = install::fixture::make_build(
        "harbor-lights", install::fixture::build_id(1),
        {{"data/big.pak", install::fixture::content_of(3, 128 * chunk)}}, chunk);
    install::fixture::ChunkServer storage{chunk / 4, 20ms};
};

// The exit while the job is held there lets go of the queue's lock, though the work it let go
// keeps the queue, so the next start takes the queue while the share still doesn't answer.
TEST_F(DownloadsHeldJob, TheExitLeavesTheQueueToTheNextStart) {
    Plugin p(
        R"({"schemaVersion":1,"libraryDir":)" + json::write(json::Value(library.string())) + "}",
        "", false);
    download::set_chunk_source(
        *p.downloads().chunk_source(),
        std::make_shared<install::fixture::StaticSource>(storage.base(), &build));
    p.start();
    ASSERT_TRUE(p.call("enqueue_install", R"({"gameSlug":"harbor-lights"})").ok);
    ASSERT_TRUE(eventually([&] { return storage.requested().size() >= 2; }));
    share.stop();
    ASSERT_TRUE(
        core::testing::eventually([] { return core::testing::StuckDrive::holds(::getpid()); }, 30s))
        << "the job is not held in the stopped share";

    const std::weak_ptr<download::DownloadQueue> first = p.downloads().started();
    p.l->app->shutdown();
    p.l.reset();  // as the exit ends: only the held work keeps the queue now
    download::DownloadQueue::Options next;
    next.folder = p.queue_file().parent_path();
    next.config.platform = contracts::this_platform;
    auto opened = download::DownloadQueue::open(std::move(next));
    ASSERT_TRUE(opened) << opened.error().message();
    const auto jobs = (*opened)->list();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, download::JobStatus::queued);  // runs again at the next start
    (*opened)->shutdown();
    share.resume();
    EXPECT_TRUE(core::testing::eventually([&] { return first.expired(); }, 60s))
        << "the held work did not end once the share answered";
}

// Two extra library folders on shares that stopped answering after they were added, and a local
// default folder: what acts on the local folder, or on none, never waits for the shares.
class DownloadsStuckShares : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& share : shares) {
            if (!share->mounted()) {
                TOVRIN_FIXTURE_UNAVAILABLE(share->error());
            }
        }
        p = std::make_unique<Plugin>(R"({"schemaVersion":1,"libraryDir":)" +
                                     json::write(json::Value(local.string())) + "}");
        // A game on the first share, which its listing when it was added records.
        install(shares[0]->at() / "games", "on-share");
        for (const auto& share : shares) {
            const fs::path folder = share->at() / "games";
            ASSERT_TRUE(p->call("add_library",
                                R"({"path":)" + json::write(json::Value(folder.string())) + "}")
                            .ok);
        }
        for (const auto& share : shares) {
            share->stop();
        }
    }
    void TearDown() override {
        if (p) {
            p->l->app->shutdown();
        }
    }
    std::future<shell::Reply> send(std::string_view identifier, std::string_view args = "{}") {
        return p->send_to(identifier, args);
    }
    // The answer of a call that must come well within the bound of one share (30 s).
    static shell::Reply soon(std::future<shell::Reply> sent) {
        if (sent.wait_for(20s) != std::future_status::ready) {
            return shell::Reply{false, "\"no answer: it waited for the shares\""};
        }
        return sent.get();
    }
    fs::path shared(std::size_t i) const { return shares[i]->at() / "games"; }

    DataHome outer;
    const fs::path root = fs::canonical(outer.app_dir().parent_path());
    const fs::path local = root / "local" / "games";
    std::unique_ptr<core::testing::StuckDrive> shares[2] = {
        std::make_unique<core::testing::StuckDrive>(root / "store-1", root / "share-1"),
        std::make_unique<core::testing::StuckDrive>(root / "store-2", root / "share-2")};
    std::unique_ptr<Plugin> p;
};

// The first install into the default folder touches no other library folder: it is queued well
// within the bound of one share (30 s), which each of the two would otherwise cost in turn.
TEST_F(DownloadsStuckShares, AnInstallIntoTheDefaultFolderIsQueuedAtOnce) {
    const auto began = std::chrono::steady_clock::now();
    auto queued = send(
        "plugin:downloads|enqueue_install",
        R"({"gameSlug":"ember-trail","library":)" + json::write(json::Value(local.string())) + "}");
    ASSERT_EQ(queued.wait_for(20s), std::future_status::ready)
        << "the install waited for the shares that don't answer";
    const shell::Reply reply = queued.get();
    ASSERT_TRUE(reply.ok) << reply.json;
    auto job = json::parse(reply.json);
    ASSERT_TRUE(job);
    EXPECT_EQ(text_of(*job, "library"), local.string());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

// The first listing of the library folders after the shares stopped answers within a glance at
// them, off the command thread: the local folder as it is, the shares as not answering with the
// games last seen there; the settings answer at once meanwhile.
TEST_F(DownloadsStuckShares, TheListingAnswersAtOnceAndNamesTheSharesNotAnswering) {
    const auto began = std::chrono::steady_clock::now();
    auto listed = send("plugin:downloads|list_libraries");
    auto settings = send("plugin:settings|get_settings");
    EXPECT_TRUE(soon(std::move(settings)).ok);
    const shell::Reply reply = soon(std::move(listed));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_TRUE(reply.ok) << reply.json;
    auto folders = json::parse(reply.json);
    ASSERT_TRUE(folders && folders->is_array() && folders->as_array().size() == 3) << reply.json;
    const auto& list = folders->as_array();
    EXPECT_EQ(text_of(list[0], "path"), local.string());
    EXPECT_EQ(list[0].find("notAnswering"), nullptr);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(text_of(list[i + 1], "path"), shared(i).string());
        ASSERT_NE(list[i + 1].find("notAnswering"), nullptr) << reply.json;
        EXPECT_EQ(json::write(*list[i + 1].find("games")), i == 0 ? "1" : "0");
    }
}

// A folder on the local disk is added at once: the shares are only glanced at to tell whether
// it overlaps one of them.
TEST_F(DownloadsStuckShares, AddingALocalFolderAnswersAtOnce) {
    const fs::path other = root / "other" / "games";
    const auto began = std::chrono::steady_clock::now();
    const shell::Reply reply =
        soon(send("plugin:downloads|add_library",
                  R"({"path":)" + json::write(json::Value(other.string())) + "}"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_NE(reply.json.find(json::write(json::Value(other.string()))), std::string::npos);
}

// An install that names no folder, as a library card's sends it, of a game the records put on
// neither share: queued into the default folder after one glance at the shares together (2 s of
// silence), not their bound.
TEST_F(DownloadsStuckShares, AnInstallNamingNoFolderIsQueuedAtOnce) {
    const auto began = std::chrono::steady_clock::now();
    const shell::Reply reply =
        soon(send("plugin:downloads|enqueue_install", R"({"gameSlug":"ember-trail"})"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_TRUE(reply.ok) << reply.json;
    auto job = json::parse(reply.json);
    ASSERT_TRUE(job);
    EXPECT_EQ(text_of(*job, "library"), local.string());
}

// A removal of a stopped share, or an add of a folder on one, waits for the share up to the bound;
// an install sent right behind it into the local default folder is not about that share and is
// queued well within the bound. So is one naming no folder behind the removal, for a game the
// records put on no share (a folder being removed holds no game it could choose), and an add of a
// local folder.
TEST_F(DownloadsStuckShares, AnInstallRightBehindAChangeOfAStoppedShareIsQueuedAtOnce) {
    const std::string into_local = R"(,"library":)" + json::write(json::Value(local.string()));
    const struct {
        const char* command;
        fs::path folder;
        std::vector<std::string> installs;  // what follows the change: the library argument
    } changes[] = {
        {"remove_library", shared(1), {into_local, ""}},
        {"add_library", shares[1]->at() / "more", {into_local}},
    };
    const auto bound = p->downloads().patience().bound;
    int game = 0;
    for (const auto& change : changes) {
        auto changing =
            send(std::string("plugin:downloads|") + change.command,
                 R"({"path":)" + json::write(json::Value(change.folder.string())) + "}");
        for (const std::string& library : change.installs) {
            const std::string slug = fmt::format("game-{}", game++);
            const auto began = std::chrono::steady_clock::now();
            auto queued = send("plugin:downloads|enqueue_install",
                               R"({"gameSlug":")" + slug + "\"" + library + "}");
            ASSERT_EQ(queued.wait_for(bound / 3), std::future_status::ready)
                << change.command << " then " << slug << ": the install waited for the share";
            EXPECT_LT(std::chrono::steady_clock::now() - began, bound / 3);
            const shell::Reply reply = queued.get();
            ASSERT_TRUE(reply.ok) << reply.json;
            auto job = json::parse(reply.json);
            ASSERT_TRUE(job);
            EXPECT_EQ(text_of(*job, "library"), local.string()) << change.command;
        }
        // The change itself is still waiting for the share.
        EXPECT_EQ(changing.wait_for(0s), std::future_status::timeout) << change.command;
    }
    // Nor does an add of a local folder wait for the changes of the shares.
    const fs::path other = root / "other" / "games";
    auto added = send("plugin:downloads|add_library",
                      R"({"path":)" + json::write(json::Value(other.string())) + "}");
    ASSERT_EQ(added.wait_for(bound / 3), std::future_status::ready)
        << "the add waited for the shares";
    EXPECT_TRUE(added.get().ok);
}

// A job of a game on the first share, failed there; once the share stops, an install of the game
// into it waits for the share, and a cancel of the job waits behind that install (the game's
// turn). The job list sent after both answers while they still wait, showing the job as it
// stands: it names neither the share nor the game.
TEST_F(DownloadsStuckShares, TheJobListAnswersWhileACancelWaitsForAnInstallIntoAStoppedShare) {
    const std::string into_share = R"({"gameSlug":"ember-trail","library":)" +
                                   json::write(json::Value(shared(0).string())) + "}";
    shares[0]->resume();
    ASSERT_TRUE(p->call("enqueue_install", into_share).ok);
    const json::Value failed = finished_job(*p);
    ASSERT_EQ(text_of(failed, "status"), "failed") << json::write(failed);
    shares[0]->stop();

    auto installing = send("plugin:downloads|enqueue_install", into_share);
    auto cancelling =
        send("plugin:downloads|cancel", R"({"id":)" + json::write(*failed.find("id")) + "}");
    const shell::Reply listed = soon(send("plugin:downloads|queue"));
    ASSERT_TRUE(listed.ok) << listed.json;
    // Still waiting for the share: the listing didn't wait for them.
    EXPECT_EQ(installing.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(cancelling.wait_for(0s), std::future_status::timeout);
    auto jobs = json::parse(listed.json);
    ASSERT_TRUE(jobs && jobs->is_array() && jobs->as_array().size() == 1) << listed.json;
    EXPECT_EQ(text_of(jobs->as_array()[0], "status"), "failed");
}

// A game installed on a share that doesn't answer, once the bound has passed (the shares held as
// the launcher holds a folder whose touch stays unanswered): an install naming no folder and an
// uninstall are refused naming that share, and no second copy is queued elsewhere.
TEST_F(DownloadsStuckShares, AGameOnAStoppedShareIsNamedAndNotInstalledAgain) {
    const auto& stuck = p->downloads().patience().stuck;
    const fsutil::StuckFolders::Hold held[] = {{stuck, shared(0)}, {stuck, shared(1)}};
    const std::string refusal = fmt::format(
        "The library folder {} isn't answering: its drive or network share doesn't respond. "
        "Check that the drive is connected or the share's server is up, then try again.",
        shared(0).string());
    for (const char* command : {"enqueue_install", "enqueue_uninstall", "enqueue_update"}) {
        const shell::Reply reply =
            soon(send(std::string("plugin:downloads|") + command, R"({"gameSlug":"on-share"})"));
        ASSERT_FALSE(reply.ok) << command << ": " << reply.json;
        EXPECT_EQ(reply.json, json::write(ipc::CommandError{"library", refusal})) << command;
    }
    EXPECT_EQ(p->value("queue").as_array().size(), 0u);
    EXPECT_FALSE(fs::exists(local / "on-share"));
}

TEST_F(DownloadsPluginDrive, AJobIntoAnUnmountedDriveFailsAndCompletesOnceItIsBack) {
    auto source = std::make_shared<HoldingSource>(account, "held-game");
    start(source);
    // The held job runs first; the install waits behind it, queued into the drive.
    ASSERT_TRUE(p->call("enqueue_install", R"({"gameSlug":"held-game"})").ok);
    const shell::Reply queued = install_into_drive();
    ASSERT_TRUE(queued.ok) << queued.json;
    ASSERT_EQ(text_of(job_of(*p, "ember-trail"), "status"), "queued");

    ASSERT_TRUE(drive.unmount());
    source->release();
    const json::Value job = ended_job(*p, "ember-trail");
    ASSERT_EQ(text_of(job, "status"), "failed") << json::write(job);
    ASSERT_NE(job.find("error"), nullptr);
    EXPECT_EQ(text_of(*job.find("error"), "code"), "library");
    EXPECT_EQ(text_of(*job.find("error"), "message"), refusal());
    // Nothing landed on the other disk, and a new job there is refused at once.
    EXPECT_FALSE(has_entries(library));
    const shell::Reply again = install_into_drive();
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.json.find("isn't there as it was"), std::string::npos) << again.json;
    EXPECT_FALSE(has_entries(library));

    drive_back_and_resume(job);
}

// The drive goes after the job found its mark, while it asks the server for the build: the
// install writes nothing into the bare mount point, fails naming the folder, and completes
// once the drive is back.
TEST_F(DownloadsPluginDrive, ADriveUnmountedWhileItsJobStartsIsNotWrittenOver) {
    bool unplugged = false;
    start(std::make_shared<FirstAskSource>(account, [&] { unplugged = drive.unmount(); }));
    const shell::Reply queued = install_into_drive();
    ASSERT_TRUE(queued.ok) << queued.json;
    const json::Value job = ended_job(*p, "ember-trail");
    ASSERT_TRUE(unplugged);
    EXPECT_FALSE(has_entries(library));
    ASSERT_EQ(text_of(job, "status"), "failed") << json::write(job);
    ASSERT_NE(job.find("error"), nullptr);
    EXPECT_NE(text_of(*job.find("error"), "message")
                  .find("the library folder " + library.string() +
                        " was removed, or its drive unmounted, while ember-trail was being "
                        "installed"),
              std::string::npos)
        << json::write(job);
    EXPECT_FALSE(fs::exists(content / "ember-trail" / "start.sh"));

    drive_back_and_resume(job);
}

// Adding the folder again while the drive is away is refused too, so the drive is the library
// once it is back, and refused again once it is away again; nothing lands on the other disk
// until the player takes the folder out of the list and adds it, as the job's refusal says.
TEST_F(DownloadsPluginDrive, AddingTheDriveAgainWhileItIsAwayKeepsTheDrive) {
    start(account);
    ASSERT_TRUE(drive.unmount());
    EXPECT_EQ(failure(install_into_drive()), std::pair(std::string("library"), refusal()));

    const shell::Reply again = p->call("add_library", R"({"path":)" + at + "}");
    EXPECT_EQ(failure(again).second,
              fmt::format("The library folder {} is on a drive that isn't mounted now, so it "
                          "can't be added as it is; mount the drive and try again. To use the "
                          "folder without its drive, remove it from your library folders and then "
                          "add it.",
                          library.string()));
    EXPECT_FALSE(install_into_drive().ok);
    EXPECT_FALSE(has_entries(library));

    drive = Mount::bind(content, library);
    ASSERT_TRUE(drive.mounted()) << drive.error();
    ASSERT_TRUE(install_into_drive().ok);
    const json::Value job = ended_job(*p, "ember-trail");
    EXPECT_EQ(text_of(job, "status"), "done") << json::write(job);
    EXPECT_TRUE(fs::is_regular_file(content / "ember-trail" / "start.sh"));

    ASSERT_TRUE(drive.unmount());
    EXPECT_EQ(failure(install_into_drive()), std::pair(std::string("library"), refusal()));
    EXPECT_FALSE(has_entries(library));

    // The refusal's way to use the folder as it is now: out of the list and in again.
    ASSERT_TRUE(p->call("remove_library", R"({"path":)" + at + "}").ok);
    ASSERT_TRUE(p->call("add_library", R"({"path":)" + at + "}").ok);
    ASSERT_TRUE(install_into_drive().ok);
    EXPECT_TRUE(
        eventually([&] { return fs::is_regular_file(library / "ember-trail" / "start.sh"); }));
}

}  // namespace
}  // namespace tovrin_launcher_lib
