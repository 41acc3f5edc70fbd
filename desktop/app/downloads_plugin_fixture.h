// For the downloads plugin's tests: the launcher with a data folder of its own and the
// plugin's calls, the games and queue files the tests start from, and bounded waits on the
// queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/downloads.h"
#include "app/launcher.h"
#include "auth/session_record.h"
#include "auth/token_store.h"
#include "fetch/control.h"
#include "fetch/queue_records.h"
#include "files/fsutil.h"
#include "install_testing/fixture.h"
#include "json/reader.h"
#include "launcher_fixture.h"
#include "testing/eventually.h"
#include "testing/refserver_process.h"

namespace tovrin_launcher_lib::downloads_testing {

namespace fs = std::filesystem;
using commands::downloads::Downloads;
using namespace std::chrono_literals;

inline constexpr const char* starting =
    R"({"code":"starting","message":"the launcher is still starting"})";

// Polls `done` for at most 20 s.
inline bool eventually(const std::function<bool()>& done) {
    return core::testing::eventually(done, 20s);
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
            start();
        }
    }
    // The ready step, and its start of the queue, which runs on a thread of its own, ended.
    void start() {
        EXPECT_TRUE(l->app->ready());
        EXPECT_TRUE(eventually([&] {
            return !shell::call(*l->app, "plugin:downloads|queue", "{}")
                        .json.starts_with(R"({"code":"starting")");
        }));
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(fsutil::write_atomic(file, text));
    }
    shell::Reply call(std::string_view command, std::string_view args = "{}") {
        return shell::call(*l->app, "plugin:downloads|" + std::string(command), args);
    }
    // Sends the call as the page of `main` does and does not wait for its answer: calls sent one
    // after another arrive in that order, as two clicks do.
    std::future<shell::Reply> send_to(std::string_view identifier, std::string_view args = "{}") {
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto answer = promise->get_future();
        auto parsed = json::parse(args);
        l->app->invoke(identifier, parsed ? std::move(*parsed) : json::Value(), shell::main_page(),
                       shell::Responder(std::string(identifier), [promise](shell::Reply reply) {
                           promise->set_value(std::move(reply));
                       }));
        return answer;
    }
    std::future<shell::Reply> send(std::string_view command, std::string_view args = "{}") {
        return send_to("plugin:downloads|" + std::string(command), args);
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

// Settings that point the account at the reference server `server`.
inline std::string server_settings(const core::testing::RefServerProcess& server) {
    return R"({"schemaVersion":1,"account":{"issuer":")" + server.base_url() +
           R"(/idp","apiUrl":")" + server.base_url() + R"(/"}})";
}

// Makes the launcher of `p` (not yet ready) signed in as the reference server's alice, with her
// session as a sign-in leaves it in the store the account service is made with.
inline void start_signed_in_as_alice(Plugin& p) {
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
}

inline std::string text_of(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return found != nullptr && found->is_string() ? std::string(found->as_string()) : "";
}

inline void install(const fs::path& library, std::string_view slug,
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

inline std::string queue_file_with(const std::vector<download::Job>& jobs) {
    return *download::queue_file_text(download::QueueFile{100, jobs});
}

inline download::Job job(std::uint64_t id, std::string slug, const fs::path& library,
                         download::JobStatus status) {
    download::Job out;
    out.id = id;
    out.gameSlug = std::move(slug);
    out.library = library.string();
    out.status = status;
    return out;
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

// The first job's status once it is no longer open (at most 20 s), with its error.
inline json::Value finished_job(Plugin& p) {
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

}  // namespace tovrin_launcher_lib::downloads_testing
