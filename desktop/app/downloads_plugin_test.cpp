// The downloads plugin through the frame over a FakeHost, with the real queue, engine and
// library folders on temporary folders.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/downloads.h"
#include "app/launcher.h"
#include "auth/session_record.h"
#include "auth/token_store.h"
#include "download/queue_records.h"
#include "files/fsutil.h"
#include "install_testing/fixture.h"
#include "json/reader.h"
#include "launcher_fixture.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"
#include "update/activity.h"

namespace tovrin_launcher_lib {
namespace {

namespace fs = std::filesystem;
using commands::downloads::Downloads;
using download::DownloadError;
using state::AppState;
using namespace std::chrono_literals;

constexpr const char* starting =
    R"({"code":"starting","message":"the launcher is still starting"})";

// Polls `done` for at most 20 s.
template <class Done>
bool eventually(Done done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

struct Plugin {
    DataHome home;
    std::unique_ptr<Launcher> l;

    // With `settings` as settings.json and `queue` as downloads/queue.json when given; ready
    // unless told otherwise.
    explicit Plugin(std::string settings = "", std::string queue = "", bool ready = true) {
        if (!settings.empty()) {
            write(home.app_dir() / "settings.json", settings);
        }
        if (!queue.empty()) {
            write(home.app_dir() / "downloads" / "queue.json", queue);
        }
        l = std::make_unique<Launcher>();
        if (ready) {
            EXPECT_TRUE(l->app->ready());
        }
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(fsutil::write_atomic(file, text));
    }
    shell::Reply call(std::string_view command, std::string_view args = "{}") {
        return shell::call(*l->app, "plugin:downloads|" + std::string(command), args);
    }
    json::Value value(std::string_view command, std::string_view args = "{}") {
        const shell::Reply reply = call(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << args << ": " << reply.json;
        auto parsed = json::parse(reply.json);
        return parsed ? std::move(*parsed) : json::Value();
    }
    Downloads& downloads() { return *l->app->state<Downloads>(); }
    std::shared_ptr<download::DownloadQueue> queue() {
        auto queue = commands::downloads::manager(downloads(), *l->app);
        EXPECT_TRUE(queue);
        return queue ? *queue : nullptr;
    }
    fs::path games() const { return home.app_dir().parent_path() / "Tovrin Games"; }
    fs::path queue_file() const { return home.app_dir() / "downloads" / "queue.json"; }
};

std::string text_of(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return found != nullptr && found->is_string() ? std::string(found->as_string()) : "";
}

void install(const fs::path& library, std::string_view slug,
             contracts::GameChannel channel = contracts::GameChannel::stable) {
    auto build = install::fixture::make_build(slug, install::fixture::build_id(1),
                                              {{"game", "binary", true}}, 4096);
    install::fixture::install_directly(library / slug, build);
    if (channel != contracts::GameChannel::stable) {
        auto record = install::fixture::installed_state(build, "swap-1");
        record.channel = channel;
        ASSERT_TRUE(install::state::write(library / slug, record));
    }
}

std::string queue_file_with(const std::vector<download::Job>& jobs) {
    return *download::queue_file_text(download::QueueFile{100, jobs});
}

download::Job job(std::uint64_t id, std::string slug, const fs::path& library,
                  download::JobStatus status) {
    download::Job out;
    out.id = id;
    out.gameSlug = std::move(slug);
    out.library = library.string();
    out.status = status;
    return out;
}

TEST(DownloadsErrors, EveryEngineKindAnswersItsCodeAndSentence) {
    struct Case {
        DownloadError error;
        const char* code;
        const char* message;
    };
    using E = DownloadError;
    const Case cases[] = {
        {E(E::NotSignedIn{}), "not-signed-in", "not signed in"},
        {E(E::NotFound{}), "not-found", "not found or not allowed"},
        {E(E::Network{"timed out"}), "network", "network: timed out"},
        {E(E::Server{503, "busy", "try later"}), "server", "server 503 busy: try later"},
        {E(E::ManifestRejected{"bad-path", "files[0].path"}), "manifest-rejected",
         "manifest rejected: bad-path at files[0].path"},
        {E(E::WrongBuild{"b2"}), "wrong-build", "wrong build: b2"},
        {E(E::UnsafePath{"/g is a symlink"}), "unsafe-path", "unsafe path: /g is a symlink"},
        {E(E::NotEnoughSpace{1048576, 0}), "not-enough-space",
         "not enough disk space: need 1048576 bytes, 0 free"},
        {E(E::ChunkCorrupt{"ab12"}), "chunk-corrupt", "chunk ab12 is corrupt"},
        {E(E::NotInstalled{}), "not-installed", "game is not installed"},
        {E(E::StateUnreadable{"schema 9"}), "state-unreadable",
         "install state unreadable: schema 9"},
        {E(E::FolderNotEmpty{"/g/x"}), "folder-not-empty", "folder is not empty: /g/x"},
        {E(E::Library{"a download is queued there"}), "library", "a download is queued there"},
        {E(E::UnsupportedPlatform{}), "unsupported-platform", "platform not supported"},
        {E(E::JobNotFound{}), "job-not-found", "job not found"},
        {E(E::AlreadyQueued{}), "already-queued", "a job for this game is already queued"},
        {E(E::Io{"No space left on device (os error 28)"}), "io",
         "io: No space left on device (os error 28)"},
        {E(E::Paused{}), "paused", "paused"},
        {E(E::Cancelled{}), "cancelled", "cancelled"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(commands::downloads::command_error(c.error),
                  (ipc::CommandError{c.code, c.message}))
            << c.code;
    }
}

TEST(DownloadsPlugin, BeforeAppStateOnlyTheQueueCommandsAnswerStarting) {
    Plugin p("", "", false);
    for (const char* command : {"queue", "pause", "resume", "cancel"}) {
        EXPECT_EQ(p.call(command, R"({"id":1})"), (shell::Reply{false, starting})) << command;
    }
    EXPECT_EQ(p.call("move_job", R"({"id":1,"position":0})"), (shell::Reply{false, starting}));
    for (const char* command : {"enqueue_install", "set_bandwidth_limit", "installed_games",
                                "list_libraries", "add_library", "remove_library"}) {
        const shell::Reply reply = p.call(command, R"({"gameSlug":"g","path":"/x"})");
        EXPECT_EQ(reply.json, fmt::format("\"state `AppState` is not registered yet for command "
                                          "`{}`\"",
                                          command));
    }
    EXPECT_FALSE(p.downloads().started());
    EXPECT_FALSE(fs::exists(p.queue_file()));

    ASSERT_TRUE(p.l->app->ready());
    EXPECT_EQ(p.call("queue"), (shell::Reply{true, "[]"}));
    EXPECT_TRUE(p.downloads().started());
    EXPECT_EQ(p.call("pause", R"({"id":7})"),
              (shell::Reply{false, R"({"code":"job-not-found","message":"job not found"})"}));
    EXPECT_EQ(p.call("pause", R"({"id":-1})").json.rfind("\"invalid args `id` for command", 0), 0u);
}

TEST(DownloadsPlugin, ExitBeforeTheQueueStartedLeavesQueueJsonAlone) {
    const std::string stored =
        queue_file_with({job(3, "some-game", "/nowhere/games", download::JobStatus::running)});
    Plugin p("", stored, false);
    p.l->app->shutdown();
    EXPECT_EQ(*fsutil::read_bytes(p.queue_file(), 1 << 20), stored);
}

TEST(DownloadsPlugin, StartTakesLimitAndConnectionsFromTheSettings) {
    struct Case {
        const char* settings;
        std::uint64_t limit;
        std::uint32_t connections;
    };
    const Case cases[] = {
        {R"({"schemaVersion":1,"downloadLimitKib":1,"downloadConnections":0})", 1024, 1},
        {R"({"schemaVersion":1,"downloadLimitKib":0,"downloadConnections":1000})", 0, 32},
        {R"({"schemaVersion":1,"downloadLimitKib":4194303,"downloadConnections":8})",
         4194303ull * 1024, 8},
        {R"({"schemaVersion":1})", 0, 4},
    };
    for (const Case& c : cases) {
        Plugin p(c.settings);
        auto queue = p.queue();
        EXPECT_EQ(queue->limiter().limit(), c.limit) << c.settings;
        EXPECT_EQ(queue->connections(), c.connections) << c.settings;
    }
}

TEST(DownloadsPlugin, EnqueueChoosesFolderAndChannel) {
    Plugin p(R"({"schemaVersion":1,"downloadConnections":0})");
    const fs::path extra = fs::canonical(p.home.app_dir().parent_path()) / "extra";
    ASSERT_TRUE(p.call("add_library", "{\"path\":" + json::write(extra.string()) + "}").ok);
    fs::create_symlink(extra, p.games().parent_path() / "extra-link");
    fs::create_directories(p.games());
    const std::string games = p.games().string();
    install(extra, "in-extra", contracts::GameChannel::beta);
    install(extra, "upd-beta", contracts::GameChannel::beta);
    install(p.games(), "upd-chan");
    install(p.games(), "rep-game", contracts::GameChannel::beta);
    install(extra, "uni-game");
    install(p.games(), "both-game");
    install(extra, "both-game", contracts::GameChannel::beta);

    struct Case {
        const char* command;
        std::string args;
        const char* kind;
        std::string library;
        const char* channel;
    };
    const std::vector<Case> cases{
        {"enqueue_install", R"({"gameSlug":"fresh-one"})", "install", games, "stable"},
        {"enqueue_install", R"({"gameSlug":"in-extra","library":null,"channel":null})", "install",
         extra.string(), "stable"},
        {"enqueue_install",
         R"({"gameSlug":"fresh-two","channel":"beta","library":)" +
             json::write(extra.string() + "/") + "}",
         "install", extra.string(), "beta"},
        {"enqueue_install",
         R"({"gameSlug":"fresh-three","library":)" +
             json::write((p.games().parent_path() / "extra-link").string()) + "}",
         "install", extra.string(), "stable"},
        {"enqueue_update", R"({"gameSlug":"upd-beta"})", "update", extra.string(), "beta"},
        {"enqueue_update", R"({"gameSlug":"upd-chan","channel":"beta"})", "update", games, "beta"},
        {"enqueue_repair", R"({"gameSlug":"rep-game"})", "repair", games, "beta"},
        {"enqueue_update", R"({"gameSlug":"both-game"})", "update", games, "stable"},
        {"enqueue_uninstall", R"({"gameSlug":"uni-game"})", "uninstall", extra.string(), "stable"},
    };
    for (const Case& c : cases) {
        const json::Value answer = p.value(c.command, c.args);
        EXPECT_EQ(text_of(answer, "kind"), c.kind) << c.args;
        EXPECT_EQ(text_of(answer, "library"), c.library) << c.args;
        EXPECT_EQ(text_of(answer, "channel"), c.channel) << c.args;
        EXPECT_EQ(text_of(answer, "status"), "queued") << c.args;
    }
    EXPECT_EQ(p.queue()->connections(), 1u);

    struct Refusal {
        const char* command;
        std::string args;
        std::string answer;
    };
    const std::vector<Refusal> refusals{
        {"enqueue_install", R"({"gameSlug":"g","library":"/nowhere"})",
         R"({"code":"library","message":"/nowhere is not a library"})"},
        {"enqueue_install", R"({"gameSlug":"g","library":""})",
         R"({"code":"library","message":" is not a library"})"},
        {"enqueue_install", R"({"gameSlug":"Not A Slug"})",
         R"({"code":"library","message":"not a game slug: Not A Slug"})"},
        {"enqueue_repair", R"({"gameSlug":"not-there"})",
         R"({"code":"not-installed","message":"game is not installed"})"},
        {"enqueue_update", R"({"gameSlug":"g","channel":"alpha"})", ""},
    };
    for (const Refusal& r : refusals) {
        const shell::Reply reply = p.call(r.command, r.args);
        EXPECT_FALSE(reply.ok) << r.args;
        if (!r.answer.empty()) {
            EXPECT_EQ(reply.json, r.answer) << r.args;
        } else {
            EXPECT_EQ(reply.json.rfind("\"invalid args `channel` for command `enqueue_update`", 0),
                      0u)
                << reply.json;
        }
    }
}

TEST(DownloadsPlugin, UpdateOfAGameNotInstalledDoesNotStartTheQueue) {
    Plugin p("", "", false);
    ASSERT_TRUE(setup(*p.l->app));
    EXPECT_EQ(
        p.call("enqueue_repair", R"({"gameSlug":"nothing-here"})"),
        (shell::Reply{false, R"({"code":"not-installed","message":"game is not installed"})"}));
    EXPECT_FALSE(p.downloads().started());
}

TEST(DownloadsPlugin, WithoutAnyLibraryFolderAnInstallIsRefused) {
    Plugin p;
    ASSERT_TRUE(p.call("queue").ok);  // the ready hook has read the environment by now
    const std::string home = ::getenv("HOME");
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    const shell::Reply reply = p.call("enqueue_install", R"({"gameSlug":"new-game"})");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(reply,
              (shell::Reply{false,
                            R"({"code":"library","message":"no library folder; add one first"})"}));
}

TEST(DownloadsPlugin, LibraryFolderCases) {
    DataHome outer;  // where the extra folders live
    const fs::path root = fs::canonical(outer.app_dir().parent_path());
    const fs::path with_game = root / "with-game";
    const fs::path busy = root / "busy";
    const fs::path plain = root / "plain";
    for (const auto& folder : {with_game, busy, plain}) {
        fs::create_directories(folder);
    }
    install(with_game, "kept-game");
    install(with_game, "broken-game");
    Plugin::write(with_game / "broken-game" / ".tovrin" / "installed.json", "{");
    // Open jobs there keep the folders in use; the queue holds them paused.
    const std::string queue =
        queue_file_with({job(1, "queued-one", busy, download::JobStatus::paused),
                         job(2, "queued-two", with_game, download::JobStatus::paused)});
    Plugin p("", queue);
    fs::create_directories(p.games());
    const fs::path games = fs::canonical(p.games());
    auto path_args = [](const fs::path& path) {
        return "{\"path\":" + json::write(path.string()) + "}";
    };
    auto paths = [](const json::Value& list) {
        std::vector<std::string> out;
        for (const auto& folder : list.as_array()) {
            out.push_back(text_of(folder, "path"));
        }
        return out;
    };
    for (const auto& folder : {with_game, busy, plain}) {
        ASSERT_TRUE(p.call("add_library", path_args(folder)).ok) << folder;
    }
    const std::vector<std::string> all{games.string(), with_game.string(), busy.string(),
                                       plain.string()};
    const json::Value listed = p.value("list_libraries");
    EXPECT_EQ(paths(listed), all);
    EXPECT_EQ(listed.as_array()[0].find("isDefault")->as_bool(), true);
    EXPECT_EQ(listed.as_array()[1].find("isDefault")->as_bool(), false);
    EXPECT_EQ(listed.as_array()[1].find("games")->as_u64(), 1u);
    EXPECT_TRUE(listed.as_array()[1].find("availableBytes")->is_number());

    struct Case {
        const char* command;
        std::string args;
        std::string error;  // empty: answers the unchanged list
    };
    const std::vector<Case> cases{
        {"add_library", R"({"path":"relative/games"})",
         "the library folder must be an absolute path"},
        {"add_library", path_args(games), ""},
        {"add_library", path_args(plain / "."), ""},
        {"add_library", path_args(plain / "inner"),
         fmt::format("{} overlaps the library {}", (plain / "inner").string(), plain.string())},
        {"add_library", path_args(root),
         fmt::format("{} overlaps the library {}", root.string(), with_game.string())},
        {"remove_library", path_args(games), "the default library cannot be removed"},
        {"remove_library", path_args(games / "."), "the default library cannot be removed"},
        {"remove_library", path_args(root / "nowhere"), "not a library"},
        {"remove_library", path_args(with_game), "games are installed there; uninstall them first"},
        {"remove_library", path_args(busy), "a download is queued there"},
    };
    for (const Case& c : cases) {
        const shell::Reply reply = p.call(c.command, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(reply.ok) << c.args << ": " << reply.json;
            EXPECT_EQ(paths(*json::parse(reply.json)), all) << c.args;
        } else {
            EXPECT_EQ(reply,
                      (shell::Reply{false, json::write(ipc::CommandError{"library", c.error})}))
                << c.args;
        }
    }
    EXPECT_FALSE(fs::exists(plain / "inner"));  // refused before anything was made

    const json::Value after = p.value("remove_library", path_args(plain));
    EXPECT_EQ(paths(after),
              (std::vector<std::string>{games.string(), with_game.string(), busy.string()}));
    EXPECT_TRUE(fs::is_directory(plain));

    // The damaged state is left out; the other game is listed with its record.
    const json::Value installed = p.value("installed_games");
    ASSERT_EQ(installed.as_array().size(), 1u);
    const json::Value& game = installed.as_array()[0];
    EXPECT_EQ(text_of(game, "gameSlug"), "kept-game");
    EXPECT_EQ(text_of(game, "library"), with_game.string());
    EXPECT_EQ(text_of(game, "dir"), (with_game / "kept-game").string());
    EXPECT_EQ(text_of(game, "buildId"), install::fixture::build_id(1));
    EXPECT_EQ(text_of(game, "launchExe"), "game");
    EXPECT_EQ(text_of(game, "channel"), "stable");
}

TEST(DownloadsPlugin, BandwidthLimitWritesOnlyAChangeAndAppliesAtOnce) {
    Plugin p;
    p.l->listen("settings:changed", 5);
    const fs::path file = p.home.app_dir() / "settings.json";
    auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    ASSERT_EQ(p.call("set_bandwidth_limit", R"({"kibPerSecond":2048})"), shell::Reply::null());
    const ino_t written = inode();
    EXPECT_EQ(p.queue()->limiter().limit(), 2048u * 1024);
    p.queue()->limiter().set_limit(1);
    ASSERT_EQ(p.call("set_bandwidth_limit", R"({"kibPerSecond":2048})"), shell::Reply::null());
    EXPECT_EQ(p.queue()->limiter().limit(), 2048u * 1024);  // set again, though not saved
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(p.l->payloads(5).size(), 1u);
    EXPECT_EQ(p.l->app->state<AppState>()->settings().downloadLimitKib, 2048u);

    ASSERT_EQ(p.call("set_bandwidth_limit", R"({"kibPerSecond":0})"), shell::Reply::null());
    EXPECT_EQ(p.queue()->limiter().limit(), 0u);
    EXPECT_EQ(p.l->app->state<AppState>()->settings().downloadLimitKib, std::nullopt);
    ASSERT_EQ(p.call("set_bandwidth_limit", "{}"), shell::Reply::null());
    EXPECT_EQ(p.l->payloads(5).size(), 2u);

    const shell::Reply too_big = p.call("set_bandwidth_limit", R"({"kibPerSecond":4294967296})");
    EXPECT_EQ(
        too_big.json.rfind("\"invalid args `kibPerSecond` for command `set_bandwidth_limit`", 0),
        0u)
        << too_big.json;
    EXPECT_EQ(p.queue()->limiter().limit(), 0u);

    // A settings file that cannot be replaced: the limiter still changes, nothing is pushed.
    fs::remove(file);
    fs::create_directories(file / "inside");
    const shell::Reply failed = p.call("set_bandwidth_limit", R"({"kibPerSecond":64})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json.rfind(R"({"code":"io","message":"io: settings file: )", 0), 0u)
        << failed.json;
    EXPECT_EQ(p.queue()->limiter().limit(), 64u * 1024);
    EXPECT_EQ(p.l->payloads(5).size(), 2u);
}

// A chunk source that holds every job until it is let go, then refuses.
class HeldSource final : public download::ChunkSource {
  public:
    std::expected<api::CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override {
        std::unique_lock lock(mutex_);
        held_.wait_for(lock, 20s, [&] { return released_; });
        return std::unexpected(
            download::ChunkSourceError(download::ChunkSourceErrorKinds::NotFound{}));
    }
    std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string>) override {
        return std::unexpected(
            download::ChunkSourceError(download::ChunkSourceErrorKinds::NotFound{}));
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        held_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable held_;
    bool released_ = false;
};

TEST(DownloadsPlugin, RunningJobsAreCountedForTheUpdater) {
    Plugin p("", "", false);
    // The one the update plugin registered at setup.
    auto activity = p.l->app->state<update::Activity>();
    ASSERT_NE(activity, nullptr);
    auto source = std::make_shared<HeldSource>();
    download::set_chunk_source(*p.downloads().chunk_source(), source);
    ASSERT_TRUE(p.l->app->ready());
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

// The first job's status once it is no longer open (at most 20 s), with its error.
json::Value finished_job(Plugin& p) {
    json::Value jobs;
    eventually([&] {
        jobs = p.value("queue");
        const auto& list = jobs.as_array();
        const std::string status = text_of(list[list.size() - 1], "status");
        return status == "done" || status == "failed" || status == "cancelled";
    });
    const auto& list = jobs.as_array();
    return list[list.size() - 1];
}

TEST(DownloadsPlugin, InstallsAndUninstallsAGameOfTheReferenceServer) {
    core::testing::TempDir server_data;
    auto server =
        core::testing::RefServerProcess::start({"--demo", "--data", server_data.path().string(),
                                                "--key-dir", tovrin::build_config::dev_key_dir});
    ASSERT_TRUE(server) << server.error();
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    Plugin p(R"({"schemaVersion":1,"account":{"issuer":")" + server->base_url() +
                 R"(/idp","apiUrl":")" + server->base_url() + R"(/"}})",
             "", false);

    // Alice's session, as a sign-in leaves it, in the store the account service is made with.
    auto store = std::make_shared<auth::store::EncryptedFileStore>(p.home.app_dir(), "test");
    auth::Session session;
    session.person =
        api::Person{"a11ce000-0000-4000-8000-000000000001", "Alice Example", "alice@example.test"};
    session.clientId = "tovrin-launcher-desktop";
    session.accessToken = "refserver-token-alice";
    session.accessExpiresAt = 4'102'444'800;
    ASSERT_TRUE(store->save(session.serialize()));
    offline::AccountOptions options;
    options.token_store = [store](const fs::path&) { return store; };
    p.l = std::make_unique<Launcher>(options);
    ASSERT_TRUE(p.l->app->ready());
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
