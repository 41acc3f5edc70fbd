// The update plugin through the shell's fake host over the real update manager, against the
// reference server with a published 1.2.0 release: every failure code, the progress events'
// spacing, install and restart, and the update settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/context.h"
#include "app/launcher.h"
#include "app/update_plugin.h"
#include "files/fsutil.h"
#include "json/reader.h"
#include "net/http_client.h"
#include "test_service.h"
#include "testing/eventually.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"
#include "update/activity.h"
#include "update_plugin_fixture.h"

namespace tovrin_launcher_lib {
namespace {

using commands::update::Options;
using core::testing::read_file;
using core::testing::RefServerProcess;
using core::testing::TempDir;
using core::testing::write_file;
using ::update::install::AppImage;
using ::update::install::InstallMethod;
using ::update::install::RestartPlan;

// Picks one member out of a JSON reply as text for comparison. A string comes back without its
// quotes, any other value as its JSON text, so true reads "true" and null reads "null".
std::string field(const shell::Reply& reply, std::string_view key) {
    auto value = json::parse(reply.json);
    // A reply that is no object, such as an error sent as a bare JSON string, or that lacks the
    // key gives a marker text instead of a null dereference. The marker carries the whole reply,
    // so a failed comparison shows what really came.
    if (!value || !value->is_object() || value->find(key) == nullptr) {
        return "<no " + std::string(key) + " in " + reply.json + ">";
    }
    const json::Value& member = *value->find(key);
    return member.is_string() ? std::string(member.as_string()) : json::write(member);
}

// One reference server with a published linux x64 release 1.2.0, for the whole suite.
class UpdatePluginTest : public ::testing::Test {
  protected:
    // Runs once for the suite. Each early return leaves `server` null, and SetUp of every test
    // then reports the server as unavailable, so a failed step here needs no message of its own.
    static void SetUpTestSuite() {
        if (core::testing::source_dir().empty() ||
            ::update::testing::run_quietly({"node", "--version"}) != 0) {
            return;
        }
        data = std::make_unique<TempDir>();
        package = std::string(2 * 1024 * 1024 + 123, '\0');
        // Fills the package with a pattern that repeats only every 251 bytes: byte 0 is 0, byte 1
        // is 7919 % 251 = 138, byte 2 is 25. As 251 divides no power of two, neighbouring blocks
        // of such a size differ, and a lost or swapped block changes the content and its hash.
        for (std::size_t i = 0; i < package.size(); ++i) {
            package[i] = static_cast<char>((i * 7919) % 251);
        }
        write_file(*data / "Tovrin.AppImage", package);
        // The release is written into the `rs` folder first; the server is then started on that
        // same folder.
        if (::update::testing::run_quietly(
                {"node", core::testing::source_dir() + "/tools/refserver", "publish-launcher",
                 "--version", "1.2.0", "--channel", "stable", "--platform", "linux", "--arch",
                 "x64", "--file", (*data / "Tovrin.AppImage").string(), "--data",
                 (*data / "rs").string()}) != 0) {
            return;
        }
        auto started = RefServerProcess::start(
            {"--data", (*data / "rs").string(), "--key-dir", tovrin::build_config::dev_key_dir});
        if (started) {
            // The certificate file and the base address are known only from the running server, so
            // the environment is set after the start and before a test makes a launcher.
            server = std::make_unique<RefServerProcess>(std::move(*started));
            ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
            ::setenv("TOVRIN_LAUNCHER_API", (server->base_url() + "/api/v1").c_str(), 1);
        }
    }
    // The server goes before the folder that holds its data, so it is not left running on deleted
    // files.
    static void TearDownTestSuite() {
        server.reset();
        data.reset();
        ::unsetenv("TOVRIN_LAUNCHER_API");
    }

    void SetUp() override {
        if (!server) {
            TOVRIN_REFSERVER_UNAVAILABLE("the reference server is not available (node missing?)");
        }
        // The server is shared and keeps the last answer it was given, so each test first puts the
        // published release back. Without this a test would depend on the one that ran before it.
        ASSERT_TRUE(control(published()));
        std::filesystem::create_directories(temp_ / "app");
        appimage_ = temp_ / "app" / "Tovrin.AppImage";
        write_file(appimage_, "#!/bin/sh\necho old launcher\n");
    }

    // Makes the update service answer as `body` says, until the next change.
    static bool control(std::string body) {
        auto client = net::HttpClient::build({});
        if (!client) {
            return false;
        }
        auto sent = client->send({net::Method::post,
                                  server->base_url() + "/__control/launcher-update",
                                  {{"content-type", "application/json"}},
                                  std::move(body)});
        // A request that could not be sent and one the server refused both give false, so callers
        // need only one ASSERT_TRUE.
        return sent && sent->head.status == 200;
    }
    static std::string package_url() {
        return server->base_url() + "/launcher/packages/tovrin-launcher-1.2.0-linux-x64.AppImage";
    }
    // The published release as the service offers it, changed by `change`.
    static std::string published(
        const std::function<void(::update::testing::RecordSpec&)>& change = nullptr) {
        ::update::testing::RecordSpec spec;
        // Address, size and hash are taken from the real package, so an unchanged record passes
        // the checks of a download. `change` runs last and can therefore override each of them.
        spec.url = package_url();
        spec.size = package.size();
        spec.sha256 = ::update::testing::sha256_of(package);
        if (change) {
            change(spec);
        }
        return R"({"payload":)" + ::update::testing::payload_json(spec) + "}";
    }

    // Options with the install method `method` and a spawner that only records the plan.
    Options options(InstallMethod method) {
        Options o;
        // Fixes the answer to how the launcher was installed, so that the result does not depend
        // on how the test program itself was started.
        o.detect = [method] { return method; };
        // The lambda holds its own shared pointer to the record, so the record lives as long as
        // the launcher may still call it. It answers success, and the install goes on as if the
        // restart had been started, though no process is.
        o.spawn = [plans =
                       plans_](const RestartPlan& plan) -> std::expected<void, std::error_code> {
            std::lock_guard lock(plans->mutex);
            plans->spawned.push_back(plan);
            return {};
        };
        return o;
    }

    // Shared by the fixture and the spawner. Take the mutex before reading `spawned`, as the
    // spawner does before adding to it.
    struct Plans {
        std::mutex mutex;
        std::vector<RestartPlan> spawned;
    };

    static inline std::unique_ptr<TempDir> data;
    // Null when the set-up of the suite stopped early; SetUp checks this before anything uses it.
    static inline std::unique_ptr<RefServerProcess> server;
    static inline std::string package;
    // New for each test, unlike the static members above, so a replaced AppImage never reaches the
    // next test.
    TempDir temp_;
    std::filesystem::path appimage_;
    std::shared_ptr<Plans> plans_ = std::make_shared<Plans>();
};

// Runs one table of failures. Each case sets the service's answer, makes a launcher, sends its
// commands in order and checks the reply to the last one. To add a failure, add a row whose last
// command is the one that must fail.
TEST_F(UpdatePluginTest, EveryFailureAnswersItsCodeAndSentence) {
    using ::update::testing::RecordSpec;
    // Takes any callable and lets `published` turn it into the std::function it wants, which keeps
    // the rows short.
    const auto spec = [](auto change) { return published(change); };
    struct Case {
        const char* name;
        std::string control;  // the service's answer
        InstallMethod method;
        std::size_t running_games = 0;
        std::size_t active_downloads = 0;
        std::vector<std::string_view> commands;  // all but the last must succeed
        std::string code;
        std::string message;  // the whole sentence, or its start when it ends in "…"
    };
    const InstallMethod appimage = AppImage{appimage_};
    // Notes on the rows: the invalid size 2147483649 is 2 GiB plus one byte. The mismatch row
    // turns one hash digit into '0', or into '1' if it was '0', so the hash always differs but
    // stays hexadecimal. The network row sends 65537 characters, 64 KiB plus one. Rows that start
    // with download_update make no check first, so that command has to find the release by itself.
    const Case cases[] = {
        {"untrusted",
         R"({"status":200,"body":"<html>hello</html>","contentType":"text/html"})",
         appimage,
         0,
         0,
         {"check_update"},
         "untrusted",
         "the update isn't signed by a trusted key: not JSON: …"},
        {"wrong-target",
         spec([](RecordSpec& s) { s.platform = "windows"; }),
         appimage,
         0,
         0,
         {"check_update"},
         "wrong-target",
         "the update is for windows-x64, not this launcher (linux-x64)"},
        {"not-newer",
         spec([](RecordSpec& s) { s.version = "0.1.0"; }),
         appimage,
         0,
         0,
         {"check_update"},
         "not-newer",
         "the update (0.1.0) isn't newer than this launcher (0.1.0)"},
        {"invalid",
         spec([](RecordSpec& s) { s.size = 2147483649ULL; }),
         appimage,
         0,
         0,
         {"check_update"},
         "invalid",
         "the update is invalid: size 2147483649 is out of range"},
        {"mismatch",
         spec([](RecordSpec& s) { s.sha256[10] = s.sha256[10] == '0' ? '1' : '0'; }),
         appimage,
         0,
         0,
         {"download_update"},
         "mismatch",
         "the download doesn't match the signed update: …"},
        {"network",
         R"({"status":200,"body":")" + std::string(65537, 'x') + R"("})",
         appimage,
         0,
         0,
         {"check_update"},
         "network",
         "network: …"},
        {"server",
         R"({"status":503,"body":"down"})",
         appimage,
         0,
         0,
         {"check_update"},
         "server",
         "the update server answered 503"},
        {"io",
         published(),
         AppImage{temp_ / "missing" / "Tovrin.AppImage"},
         0,
         0,
         {"download_update", "install_and_restart"},
         "io",
         "…"},
        {"busy (game)",
         published(),
         appimage,
         1,
         0,
         {"download_update", "install_and_restart"},
         "busy",
         "not now: a game is running"},
        {"busy (download)",
         published(),
         appimage,
         0,
         1,
         {"download_update", "install_and_restart"},
         "busy",
         "not now: a download is active"},
        {"package-managed",
         published(),
         ::update::install::PackageManager{},
         0,
         0,
         {"download_update"},
         "package-managed",
         "this launcher was installed from a package; update it with your package manager"},
        {"unsupported",
         published(),
         ::update::install::Unsupported{"not started from an AppImage"},
         0,
         0,
         {"download_update"},
         "unsupported",
         "self-update isn't possible here: not started from an AppImage"},
        {"nothing-to-install",
         published(),
         appimage,
         0,
         0,
         {"install_and_restart"},
         "nothing-to-install",
         "no update has been downloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control(c.control));
        // A launcher of its own for each case. The last row needs this: it expects that nothing
        // was downloaded, although earlier rows did download the package.
        UpdateLauncher l(options(c.method));
        l.ready();
        // Set before the first command, so the busy rows also show that a running game or download
        // does not stop download_update, only the install.
        l.activity().running_games = c.running_games;
        l.activity().active_downloads = c.active_downloads;
        shell::Reply reply;
        for (std::string_view command : c.commands) {
            reply = l.call(command);
            // Compares names, not positions. If a row named the same command twice, an earlier
            // failure of that command would not be noticed here.
            if (command != c.commands.back()) {
                ASSERT_TRUE(reply.ok) << command << ": " << reply.json;
            }
        }
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(field(reply, "code"), c.code) << reply.json;
        const std::string message = field(reply, "message");
        if (c.message.ends_with("…")) {
            // The ellipsis is three bytes in UTF-8, hence the 3. "network: …" leaves the start
            // "network: ", and the message must go on after it. A lone "…" leaves an empty start,
            // so any message that isn't empty passes.
            const std::string start = c.message.substr(0, c.message.size() - 3);
            EXPECT_TRUE(message.starts_with(start) && message.size() > start.size()) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // The reply holds the code and the message and no further member.
        EXPECT_EQ(json::parse(reply.json)->as_object().size(), 2u) << reply.json;
        // No failure may end the launcher or touch the installed file, whichever step it came
        // from.
        EXPECT_FALSE(l.host.exit_code().has_value());
        EXPECT_EQ(read_file(appimage_), "#!/bin/sh\necho old launcher\n");
    }
}

// Leaves out `ready()` at first, so the commands arrive while the app state does not exist yet.
// They must answer with an error the page can recognise rather than fail in some other way.
TEST_F(UpdatePluginTest, BeforeTheAppStateEveryCommandButPingIsNotReady) {
    UpdateLauncher l(options(AppImage{appimage_}));
    EXPECT_EQ(l.call("ping"), (shell::Reply{true, R"({"area":"update","version":"0.1.0"})"}));
    for (std::string_view command : {"update_status", "check_update", "download_update",
                                     "install_and_restart", "get_update_settings"}) {
        EXPECT_EQ(l.call(command),
                  (shell::Reply{
                      false, R"({"code":"not-ready","message":"the launcher is still starting"})"}))
            << command;
    }
    EXPECT_EQ(
        l.call("set_update_settings", R"({"settings":{"checkForUpdates":true,"channel":"beta"}})"),
        (shell::Reply{false,
                      R"({"code":"not-ready","message":"the launcher is still starting"})"}));
    // Once the state exists, the next command builds the manager.
    l.ready();
    // `available` is null because no check has been made yet; the status command does not make one
    // itself.
    EXPECT_EQ(
        l.call("update_status"),
        (shell::Reply{true, R"({"currentVersion":"0.1.0","method":"appimage","available":null})"}));
}

TEST_F(UpdatePluginTest, ProgressComesAtOnceThenAtMostEvery250MsAndAlwaysAtTheEnd) {
    // Every reading of the clock is 10 ms after the previous one: the throttle reads it once per
    // report, so reports arrive every 10 ms.
    auto reads = std::make_shared<std::atomic<int>>(0);
    Options o = options(AppImage{appimage_});
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Reading n is start + n × 10 ms. The increment is atomic and gives the new value, so no two
    // readings are equal, even from different threads. Time thus depends on the number of reports
    // and not on the speed of the machine.
    o.now = [reads, start] { return start + std::chrono::milliseconds(10) * ++*reads; };
    UpdateLauncher l(std::move(o));
    l.ready();
    struct Seen {
        std::uint64_t done;
        std::uint64_t total;
        // The number of the latest clock reading when the event came, which serves as its time in
        // steps of 10 ms.
        int at_read;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    l.app->listen(std::string(ipc::update_progress_event), [&](std::string_view payload) {
        auto progress = json::read<ipc::UpdateProgress>(payload);
        // Inside the lambda this leaves only the listener; the test function goes on, but is
        // marked as failed.
        ASSERT_TRUE(progress.has_value());
        std::lock_guard lock(mutex);
        seen.push_back(Seen{progress->done, progress->total, reads->load()});
    });

    const shell::Reply reply = l.call("download_update");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(field(reply, "ready"), "true");
    std::lock_guard lock(mutex);
    const int reports = reads->load() - 1;  // the first reading starts the download
    // A first, a middle and a last event at least; with fewer, the loop below would check nothing.
    ASSERT_GE(seen.size(), 3u);
    // Fewer events than reports proves that some reports were held back.
    EXPECT_LT(static_cast<int>(seen.size()), reports);
    // Reading 1 starts the download and reading 2 belongs to the first report, so that report was
    // passed on without a wait.
    EXPECT_EQ(seen.front().at_read, 2);  // the first report, at once
    // The last event is left out because it may follow the one before it sooner than 250 ms.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        // 25 readings of 10 ms make 250 ms: after an event at reading 2 the next may come at
        // reading 27, not at 26.
        EXPECT_GE(seen[i].at_read - seen[i - 1].at_read, 25) << "event " << i;
        EXPECT_LT(seen[i].done, seen[i].total);
    }
    EXPECT_EQ(seen.back().done, package.size());
    EXPECT_EQ(seen.back().total, package.size());
    // No reading came after the last event, so it belongs to the last report and not to an earlier
    // one.
    EXPECT_EQ(seen.back().at_read, reads->load());  // the final report, whenever it comes
}

// The progress listener blocks inside the first event and so keeps the first download under way
// for as long as the test needs. The second call is made in that time, with no reliance on the
// download being slow.
TEST_F(UpdatePluginTest, ASecondDownloadWhileOneRunsIsAlreadyDownloading) {
    UpdateLauncher l(options(AppImage{appimage_}));
    l.ready();
    std::mutex mutex;
    std::condition_variable changed;
    bool downloading = false;
    bool release = false;
    l.app->listen(std::string(ipc::update_progress_event), [&](std::string_view) {
        std::unique_lock lock(mutex);
        downloading = true;
        changed.notify_all();
        // The wait gives up the mutex, so the test can see `downloading` and later set `release`.
        // After that, further events pass at once. The limit of 60 seconds keeps a failing test
        // from hanging.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    });
    // Runs on its own thread because the call returns only when the download ends. The future is
    // declared after the mutex and the flags, and its destructor waits for the call, so an early
    // return from the test does not destroy them while the listener still uses them.
    auto first = std::async(std::launch::async, [&] { return l.call("download_update"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return downloading; }));
    }
    const shell::Reply second = l.call("download_update");
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    EXPECT_EQ(
        second,
        (shell::Reply{
            false,
            R"({"code":"already-downloading","message":"an update is already being downloaded"})"}));
    // The refused second call must not have disturbed the first, which still finishes with the
    // right version.
    const shell::Reply done = first.get();
    ASSERT_TRUE(done.ok) << done.json;
    EXPECT_EQ(field(done, "version"), "1.2.0");
    EXPECT_EQ(field(done, "ready"), "true");
}

// At exit a package download that is under way stops at once and leaves nothing in the
// updates folder that a later check could take for a downloaded package.
TEST_F(UpdatePluginTest, ExitStopsADownloadAndLeavesNoPackage) {
    {
        // The next package request only: its body then trickles in at 1 KiB a second.
        auto client = net::HttpClient::build({});
        ASSERT_TRUE(client);
        // At 1024 bytes a second the package of 2097275 bytes takes about 34 minutes. An exit
        // within seconds can therefore not be explained by the download having finished. The fault
        // must be in place before the download is asked for.
        auto sent = client->send(
            {net::Method::post,
             server->base_url() + "/__control/faults",
             {{"content-type", "application/json"}},
             R"({"match":{"pathPrefix":"/launcher/packages/"},"times":1,"bytesPerSecond":1024})"});
        ASSERT_TRUE(sent && sent->head.status == 200);
    }
    UpdateLauncher l(options(AppImage{appimage_}));
    l.ready();
    auto answer = std::async(std::launch::async, [&] { return l.call("download_update"); });
    const std::filesystem::path updates = l.home.app_dir() / "updates";
    // The partial file shows that the download is really under way. Shutting down before it exists
    // could pass without stopping anything.
    ASSERT_TRUE(core::testing::eventually(
        [&] { return std::filesystem::exists(updates / "tovrin-launcher-1.2.0.part"); }));

    const auto begun = std::chrono::steady_clock::now();
    // On a thread of its own, so that the test can limit how long it waits for the exit.
    auto ended = std::async(std::launch::async, [&] { l.app->shutdown(); });
    // Generous for a loaded two-core machine; the goal is far below it.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the exit waited for the download";
    std::printf("exit during a package download took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begun)
                                           .count()));
    // The stopped call must still return, and with a failure, so its caller is not left waiting.
    const shell::Reply stopped = answer.get();
    EXPECT_FALSE(stopped.ok) << stopped.json;
    // Neither the partial file nor a finished package may remain. The folder itself must still
    // exist, since `is_empty` throws for a missing path.
    EXPECT_TRUE(std::filesystem::is_empty(updates));
}

TEST_F(UpdatePluginTest, InstallAndRestartReplacesTheAppImageStartsTheRestartAndExitsWithZero) {
    UpdateLauncher l(options(AppImage{appimage_}));
    l.ready();
    const shell::Reply wrong = l.call("install_and_restart", R"({"force":"yes"})");
    EXPECT_FALSE(wrong.ok);
    // Wrong arguments are answered with a bare JSON string, not with an object that has a code.
    // That is why the expected text begins with a quote and `field` is not used.
    EXPECT_TRUE(
        wrong.json.starts_with(R"("invalid args `force` for command `install_and_restart`: )"))
        << wrong.json;
    ASSERT_TRUE(l.call("download_update").ok);
    l.activity().running_games = 1;
    // A null `force` counts as not forced, so the running game still stops the install.
    EXPECT_EQ(field(l.call("install_and_restart", R"({"force":null})"), "code"), "busy");
    // The game is still running; only `force` changes the outcome. The package stays usable after
    // the refusal, as no second download is made.
    EXPECT_EQ(l.call("install_and_restart", R"({"force":true})"), shell::Reply::null());

    EXPECT_EQ(l.host.exit_code(), 0);
    EXPECT_EQ(read_file(appimage_), package);
    std::lock_guard lock(plans_->mutex);
    // Exactly one plan: the refused attempts above must not have started a restart.
    ASSERT_EQ(plans_->spawned.size(), 1u);
    EXPECT_EQ(plans_->spawned[0].program, "/bin/sh");
    // The path of the replaced AppImage is the last argument handed to the shell.
    EXPECT_EQ(plans_->spawned[0].args.back(), appimage_.string());
}

TEST_F(UpdatePluginTest, ARestartThatCannotStartIsIoAndTheLauncherKeepsRunning) {
    Options o = options(AppImage{appimage_});
    // Replaces the recording spawner with one that always fails, after a download and up to a
    // point where the install itself can succeed.
    o.spawn = [](const RestartPlan&) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    UpdateLauncher l(std::move(o));
    l.ready();
    ASSERT_TRUE(l.call("download_update").ok);
    const shell::Reply reply = l.call("install_and_restart");
    EXPECT_EQ(field(reply, "code"), "io") << reply.json;
    // The system's own text for the failure.
    EXPECT_TRUE(
        field(reply, "message")
            .starts_with(std::make_error_code(std::errc::resource_unavailable_try_again).message()))
        << reply.json;
    // The exit is asked for only once the restart has started; otherwise the user would be left
    // with no launcher running.
    EXPECT_FALSE(l.host.exit_code().has_value());
}

TEST_F(UpdatePluginTest, UpdateSettingsAreSavedOnceAnnouncedAndHandedToTheManager) {
    // The file names no channel, so the launcher has to fall back to "stable". `theme` and `zKept`
    // are not part of the update settings and are there to show that a save keeps them.
    UpdateLauncher l(options(AppImage{appimage_}),
                     R"({"schemaVersion":1,"checkForUpdates":false,"theme":"dark","zKept":[1]})");
    l.ready();
    ASSERT_TRUE(l.call("check_update").ok);  // offers 1.2.0 on stable
    l.app->listen("settings:changed", [](std::string_view) {});
    // Registers the page as a listener with handler 7, so each announcement shows up in the host's
    // page calls with callback 7. It must be in place before the settings change.
    ASSERT_NO_FATAL_FAILURE(
        shell::call(*l.app, "plugin:event|listen",
                    R"({"event":"settings:changed","target":{"kind":"Any"},"handler":7})"));

    EXPECT_EQ(l.call("get_update_settings"),
              (shell::Reply{true, R"({"checkForUpdates":false,"channel":"stable"})"}));
    const auto wanted = R"({"checkForUpdates":true,"channel":"beta"})";
    EXPECT_EQ(l.call("set_update_settings", std::string(R"({"settings":)") + wanted + "}"),
              (shell::Reply{true, wanted}));
    EXPECT_EQ(l.call("get_update_settings"), (shell::Reply{true, wanted}));
    const auto file = json::parse(read_file(l.home.app_dir() / "settings.json"));
    ASSERT_TRUE(file.has_value());
    // The channel is called `updateChannel` in the file but `channel` in the command.
    EXPECT_EQ(json::write(*file->find("updateChannel")), R"("beta")");
    EXPECT_EQ(json::write(*file->find("theme")), R"("dark")");
    EXPECT_EQ(json::write(*file->find("zKept")), "[1]");
    std::size_t changed_events = 0;
    for (const auto& call : l.host.page_calls()) {
        changed_events += call.callback == 7 ? 1 : 0;
    }
    EXPECT_EQ(changed_events, 1u);
    // A new channel drops the offer.
    EXPECT_EQ(field(l.call("update_status"), "available"), "null");

    // A save that fails changes nothing, announces nothing.
    std::filesystem::remove(l.home.app_dir() / "settings.json");
    // A folder in place of the file makes the save fail whatever rights the test runs with. The
    // file has to be removed first, because a folder can't be created over it.
    std::filesystem::create_directories(l.home.app_dir() / "settings.json");
    const shell::Reply failed = l.call(
        "set_update_settings", R"({"settings":{"checkForUpdates":false,"channel":"stable"}})");
    EXPECT_EQ(field(failed, "code"), "io") << failed.json;
    EXPECT_TRUE(field(failed, "message").starts_with("settings file: ")) << failed.json;
    // The refused values must not have reached the state in memory either.
    EXPECT_EQ(l.call("get_update_settings"), (shell::Reply{true, wanted}));
    changed_events = 0;
    for (const auto& call : l.host.page_calls()) {
        changed_events += call.callback == 7 ? 1 : 0;
    }
    // The list of page calls still holds the event of the first save, so a count of 1 means that
    // the failed save added none.
    EXPECT_EQ(changed_events, 1u);
    // Both settings must be given together: a missing one is refused as a wrong argument and not
    // filled in from the current value.
    EXPECT_EQ(l.call("set_update_settings", R"({"settings":{"channel":"beta"}})"),
              shell::Reply::text_error("invalid args `settings` for command `set_update_settings`: "
                                       "missing field `checkForUpdates`"));
}

}  // namespace
}  // namespace tovrin_launcher_lib
