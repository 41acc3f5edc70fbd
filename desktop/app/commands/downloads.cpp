// The `downloads` plugin's frame: its cell, the chunk source wired to the account service, the
// queue's one-time start with the product's configuration, the ready and exit hooks, the
// library-folder store and the error answers.
#include "app/downloads.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "account_source/account_chunk_source.h"
#include "app/commands.h"
#include "app/failures.h"
#include "files/data_dirs.h"
#include "files/fsutil.h"
#include "install/state.h"
#include "net/sleeper.h"
#include "offline/failures.h"
#include "offline/queue_offline.h"
#include "queue/failures.h"
#include "update/activity.h"

namespace commands::downloads {
namespace {

namespace fs = std::filesystem;
using download::DownloadError;

// How long the ready step waits for another process (a launcher that is closing, the engine
// driver) to let go of the queue while the queue commands answer "starting".
constexpr std::chrono::seconds ready_lock_wait{10};
// How often the wait looks for the queue after that, until it gets it or the launcher exits.
constexpr std::chrono::milliseconds look_again_every{500};

fs::path queue_folder(const AppState& state) {
    return state.data_dir() / "downloads";
}

// The engine over the production keys, except that the installed build of a game folder is
// read through the plugin's cache (the queue asks for it at every enqueue) and that a storage
// client that could not be built fails each job instead of the start. What a job installed or
// uninstalled the queue records itself, where the library folders' games are
// (library/seen_games.h), also when the job's work ends after it was given up on.
class PluginRunner final : public download::JobRunner {
  public:
    explicit PluginRunner(std::shared_ptr<library_dirs::InstalledCache> cache)
        : keys_(install::production_keys()), cache_(std::move(cache)) {
        auto client = download::fetch::http_client();
        if (client) {
            engine_ = download::queue::engine_runner(keys_, std::move(*client));
        } else {
            client_error_ = std::move(client.error());
        }
    }

    std::expected<json::Value, DownloadError> execute(const download::JobRun& run) override {
        if (!engine_) {
            return std::unexpected(client_error_);
        }
        return engine_->execute(run);
    }

    std::string installed_build_id(const fs::path& game) override {
        auto installed = cache_->read(keys_, game.parent_path(), game.filename().string());
        return installed ? installed->buildId : std::string();
    }

  private:
    contracts::TrustedKeys keys_;
    std::shared_ptr<library_dirs::InstalledCache> cache_;
    std::shared_ptr<download::JobRunner> engine_;
    DownloadError client_error_{DownloadError::Io{"HTTP client"}};
};

// The running-download count of the update manager, when the update plugin registered it.
std::function<void(int)> activity_counter(shell::App& app) {
    auto activity = app.state<::update::Activity>();
    if (!activity) {
        return {};
    }
    return [activity](int delta) {
        if (delta > 0) {
            ++activity->active_downloads;
        } else {
            --activity->active_downloads;
        }
    };
}

// The queue of the cell, started once; a start that fails leaves the cell empty.
std::expected<std::shared_ptr<download::DownloadQueue>, ipc::CommandError> start_once(
    const AppState& state, Downloads& downloads, shell::App& app,
    std::chrono::milliseconds lock_wait, std::stop_token stop) {
    auto queue = downloads.manager_cell().get_or_try_init(
        [&]() -> std::expected<std::shared_ptr<download::DownloadQueue>, ipc::CommandError> {
            // After the exit hook a queue would hold its lock until the process ends.
            if (downloads.queue_closed()) {
                return std::unexpected(failures::failure(failures::starting));
            }
            auto queue = start_manager(state, downloads, app, lock_wait, std::move(stop));
            if (!queue) {
                return std::unexpected(command_error(queue.error()));
            }
            return std::move(*queue);
        });
    // A switch of offline mode while the queue started found no queue to tell.
    if (queue) {
        (*queue)->offline_changed();
    }
    return queue;
}

// Waits for the queue that another process holds, off the command thread, until it is let go,
// the exit or the cell's end. Past the bound the commands try the queue themselves (and say
// "queue-busy"), while this goes on looking, so that the queued jobs start as soon as the other
// process lets go, whether or not the player opens Downloads.
void wait_for_queue(shell::App& app, Downloads& downloads, std::shared_ptr<AppState> state,
                    std::chrono::milliseconds lock_wait) {
    downloads.wait_for_queue([&app, &downloads, state, lock_wait](const std::stop_token& dropped) {
        std::stop_source stop;
        std::stop_callback on_exit(app.stop_token(), [&stop] { stop.request_stop(); });
        std::stop_callback on_drop(dropped, [&stop] { stop.request_stop(); });
        auto queue = start_once(*state, downloads, app, lock_wait, stop.get_token());
        downloads.end_bounded_wait();
        // Without waiting for the lock: a command that comes meanwhile never waits behind it.
        while (!queue && queue.error().code == download::queue::failures::queue_busy.code &&
               net::system_sleeper()->sleep_unless_stopped(look_again_every, stop.get_token())) {
            queue =
                start_once(*state, downloads, app, std::chrono::milliseconds(0), stop.get_token());
        }
    });
}

}  // namespace

void Downloads::wait_for_queue(std::function<void(const std::stop_token&)> wait) {
    stop_waiting();
    waiting_ = true;
    try {
        waiter_ = std::jthread([this, wait = std::move(wait)](const std::stop_token& stop) {
            pthread_setname_np(pthread_self(), "queue-wait");
            wait(stop);
            waiting_ = false;
        });
    } catch (const std::system_error&) {
        // No thread: the commands try the queue themselves.
        waiting_ = false;
    }
}

void Downloads::close_queue() {
    queue_closed_ = true;
    // A start under way (a command's, on the pool) ends quickly: it doesn't wait for the lock.
    auto queue = manager_.get_or_try_init(
        []() -> std::expected<std::shared_ptr<download::DownloadQueue>, bool> {
            return std::unexpected(false);
        });
    if (queue) {
        (*queue)->close();
    }
}

void Downloads::stop_waiting() {
    if (waiter_.joinable()) {
        waiter_.request_stop();
        waiter_.join();
    }
}

std::expected<void, std::string> setup(shell::App& app) {
    app.manage(std::make_shared<Downloads>(app.stop_token()));
    auto source = std::make_shared<api::AccountChunkSource>(
        [&app] { return commands::play::account_for_downloads(app); });
    if (auto downloads = app.state<Downloads>()) {
        download::set_chunk_source(*downloads->chunk_source(), std::move(source));
    }
    // Offline mode switched: the running download waits, or the queue goes on. Never starts
    // the queue, which reads the switch itself when it starts.
    app.listen(std::string(ipc::SettingsChangedEvent::event), [&app](std::string_view) {
        if (auto downloads = app.state<Downloads>()) {
            if (auto queue = downloads->started()) {
                queue->offline_changed();
            }
        }
    });
    return {};
}

namespace {

using Started = std::expected<std::shared_ptr<download::DownloadQueue>, ipc::CommandError>;

// The queue once it has started, or "starting" while no start may be tried yet (AppState is not
// registered, or the ready step's wait is within its bound); none when one may be tried now.
std::optional<Started> started_or_starting(Downloads& downloads,
                                           const std::shared_ptr<AppState>& state) {
    if (auto queue = downloads.started()) {
        return queue;
    }
    if (!state || downloads.waiting_for_queue()) {
        return std::unexpected(failures::failure(failures::starting));
    }
    return std::nullopt;
}

}  // namespace

Started manager(Downloads& downloads, shell::App& app) {
    auto state = app.state<AppState>();
    if (auto known = started_or_starting(downloads, state)) {
        return std::move(*known);
    }
    return start_once(*state, downloads, app, std::chrono::milliseconds(0), app.stop_token());
}

std::expected<std::shared_ptr<download::DownloadQueue>, core::CoreError> start_manager(
    const AppState& state, Downloads& downloads, shell::App& app,
    std::chrono::milliseconds lock_wait, std::stop_token stop) {
    const ::settings::Settings settings = state.settings();
    // A stored 0 means no limit, as null does; 64 bits, so no KiB value overflows.
    const std::uint64_t limit =
        settings.downloadLimitKib ? std::uint64_t{*settings.downloadLimitKib} * 1024 : 0;

    download::DownloadQueue::Options options;
    options.folder = queue_folder(state);
    options.slot = downloads.chunk_source();
    options.sink = state.shared_events();
    options.config.platform = contracts::Platform::linux_x64;
    // 0 reads as 1; a hand-edited settings file cannot ask for more than 32 transfers.
    options.config.connections = download::bounded_connections(settings.downloadConnections);
    options.config.maxParallelJobs = 1;
    options.config.retry.base = std::chrono::milliseconds(500);
    options.config.retry.cap = std::chrono::seconds(15);
    options.config.retry.attempts = 6;
    options.config.disk_space = [](const fs::path& path) { return fsutil::available_bytes(path); };
    options.initial_limit = limit;
    options.runner = std::make_shared<PluginRunner>(downloads.installed_cache());
    options.on_running = activity_counter(app);
    options.offline = offline::account::queue_offline_reason(state.settings_store());
    options.offline_code = std::string(offline::failures::offline_mode.code);
    options.lock_wait = lock_wait;
    options.stop = std::move(stop);
    options.patience = downloads.patience();
    auto queue = download::DownloadQueue::open(std::move(options));
    if (!queue) {
        return queue;
    }

    // Each folder on its own: the queue is there at once, and a folder whose drive or share
    // doesn't answer holds up only its own jobs.
    (*queue)->start_recovery(library_dirs::configured(library_folders(state, downloads)));
    return queue;
}

void on_event(shell::App& app, shell::RunEvent event) {
    auto downloads = app.state<Downloads>();
    if (!downloads) {
        return;
    }
    switch (event) {
        case shell::RunEvent::ready:
            // The start waits for a queue that another process holds (a launcher that is
            // closing, the engine driver) on a thread of its own, so that no command waits
            // behind it; the queue commands say "starting" meanwhile.
            if (auto state = app.state<AppState>()) {
                wait_for_queue(app, *downloads, std::move(state), ready_lock_wait);
            }
            break;
        case shell::RunEvent::exit:
            downloads->stop_waiting();
            // A queue that never started is left alone, queue.json included, and none starts
            // from here. One that did lets go of its lock here, so that the next start takes it
            // even while this process can't end (a thread held in a library folder that doesn't
            // answer).
            downloads->close_queue();
            break;
    }
}

library_dirs::LibraryDirs library_folders(const AppState& state, const Downloads& downloads) {
    library_dirs::LibraryDirs dirs;
    dirs.libraries_file = queue_folder(state) / "libraries.json";
    if (auto configured = state.settings().libraryDir) {
        dirs.default_folder = fs::path(*configured);
    } else {
        dirs.default_folder = data_dirs::default_games_dir();
    }
    dirs.keys = install::production_keys();
    dirs.cache = downloads.installed_cache();
    dirs.patience = downloads.patience();
    return dirs;
}

}  // namespace commands::downloads
