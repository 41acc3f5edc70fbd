// tovrin-engine queue --action enqueue|list|pause|resume|cancel|run --data DIR [--wait S] [...]
//
//   enqueue --library DIR --games a,b,c [--kind install|update|repair|uninstall]
//   pause|resume|cancel --id N
//   list
//   run --api URL [--token TOKEN] [--library DIR] [--connections N] [--ca CA.pem]
//   every action: [--answer-wait-ms MS]
//
// Every action but run changes queue.json in DIR/downloads and starts nothing. run recovers
// the library folder, runs queued jobs one after another until none is left to start and the
// staging of every cancelled job noted there is taken aside (or its folder gave up, or its drive
// is away: the note waits for a run with the drive back), and on SIGINT or SIGTERM shuts the
// queue down (the running job goes back to "queued"), also while it waits for a library folder
// that doesn't answer. As in the launcher, while DIR/settings.json holds offline mode on (read
// at each start), the jobs that reach the server stay queued with the "offline-mode" reason and
// only uninstalls run. Each action lets go of the queue (its lock, also while a thread held in such
// a folder keeps the process) before it prints the job list on stdout as JSON. While another
// process holds the queue (a run, say), an action waits up to --wait seconds (default 5) for it to
// end, then gives up with "queue-busy". A library folder is waited for up to --answer-wait-ms
// (default 30 s) before it counts as not answering.
#include "queue_cli.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "fetch/fetch.h"
#include "files/fsutil.h"
#include "install/state.h"
#include "json/codec.h"
#include "offline/failures.h"
#include "offline/queue_offline.h"
#include "on_signal.h"
#include "queue/failures.h"
#include "queue/queue.h"
#include "settings/settings_store.h"

namespace engine_cli {

namespace {

namespace fs = std::filesystem;
using download::DownloadError;

// The queue's events on stderr, counted so that a run waits for the next one rather than
// looking at the queue in slices: it ends as soon as its last job has.
class StderrStates final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override {
        std::visit([](const auto& e) { std::cerr << json::write(e) << "\n"; }, event);
        std::lock_guard lock(mutex_);
        ++events_;
        changed_.notify_all();
    }
    std::uint64_t events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until more than `seen` events came, the stop, or `most`; the events so far.
    std::uint64_t wait_past(std::uint64_t seen, const std::stop_token& stop,
                            std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, stop, most, [&] { return events_ > seen; });
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t events_ = 0;
};

// How often a run whose jobs have ended looks whether the discards have too.
constexpr std::chrono::milliseconds discard_check{50};

std::optional<std::string> get(const std::map<std::string, std::string>& values,
                               const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional(found->second);
}

int print(download::DownloadQueue& queue) {
    auto text = download::jobs_text(queue.list());
    std::cout << (text ? *text : std::string("[]")) << std::endl;
    return 0;
}

// The failure's code, then its sentence; a sentence that starts with its code already ("io: …")
// is not given it twice.
template <class Error>
int failed(const Error& error) {
    const std::string code = error.code();
    const std::string message = error.message();
    if (!message.starts_with(code + ": ")) {
        std::cerr << code << ": ";
    }
    std::cerr << message << "\n";
    return 1;
}

std::optional<download::JobKind> kind_of(const std::string& text) {
    auto kind = json::read<download::JobKind>("\"" + text + "\"");
    return kind ? std::optional(*kind) : std::nullopt;
}

constexpr std::string_view offline_code = offline::failures::offline_mode.code;

// A job runs, or one is queued that is not held back by offline mode.
bool any_to_run(download::DownloadQueue& queue) {
    for (const auto& job : queue.list()) {
        const bool held = job.error && job.error->code == offline_code;
        if (job.status == download::JobStatus::running ||
            (job.status == download::JobStatus::queued && !held)) {
            return true;
        }
    }
    return false;
}

// The change an action other than run and list asks for; 0 when it is made, else the exit
// status, once its failure is told.
int change(const std::string& action, const std::map<std::string, std::string>& values,
           download::DownloadQueue& queue) {
    if (action == "list") {
        return 0;
    }
    if (action == "enqueue") {
        const auto library = get(values, "library");
        const auto games = get(values, "games");
        const auto kind = kind_of(get(values, "kind").value_or("install"));
        if (!library || !games || !kind) {
            std::cerr << "enqueue needs --library DIR --games a,b [--kind install]\n";
            return 64;
        }
        std::istringstream list(*games);
        for (std::string slug; std::getline(list, slug, ',');) {
            auto job = queue.enqueue(*kind, slug, fs::absolute(*library).lexically_normal(),
                                     contracts::GameChannel::stable);
            if (!job) {
                return failed(job.error());
            }
        }
        return 0;
    }
    const auto id = get(values, "id");
    if (!id) {
        std::cerr << "pause, resume and cancel need --id N\n";
        return 64;
    }
    const std::uint64_t job = std::stoull(*id);
    std::expected<void, DownloadError> done =
        action == "pause"    ? queue.pause(job)
        : action == "resume" ? queue.resume(job)
        : action == "cancel" ? queue.cancel(job)
                             : std::unexpected(DownloadError(DownloadError::Io{"unknown action"}));
    if (!done) {
        return failed(done.error());
    }
    return 0;
}

}  // namespace

int run_queue(const std::map<std::string, std::string>& values, const SourceFactory& make_source) {
    const auto action = get(values, "action");
    const auto data = get(values, "data");
    if (!action || !data) {
        std::cerr << "usage: tovrin-engine queue --action enqueue|list|pause|resume|cancel|run "
                     "--data DIR [...]\n";
        return 64;
    }
    // A run ends on SIGINT or SIGTERM whatever it waits for; the signals are taken before any
    // thread of the queue starts.
    std::stop_source stopping;
    std::optional<OnSignal> on_signal;
    if (*action == "run") {
        on_signal.emplace([&stopping] {
            std::cerr << "shutting down\n";
            stopping.request_stop();
        });
    }
    auto slot = std::make_shared<download::ChunkSourceSlot>();
    std::shared_ptr<const download::fetch::StorageClient> client;
    if (*action == "run") {
        const auto api = get(values, "api");
        if (!api) {
            std::cerr << "run needs --api URL\n";
            return 64;
        }
        if (auto ca = get(values, "ca")) {
            ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
        }
        auto source = make_source(*api, get(values, "token").value_or("refserver-token-alice"));
        if (!source) {
            return failed(source.error());
        }
        slot->set(*source);
        download::fetch::StorageOptions storage;
        if (auto ca = get(values, "ca")) {
            storage.ca_file = *ca;
        }
        storage.allow_plain_http = api->starts_with("http://");
        auto made = download::fetch::http_client(storage);
        if (!made) {
            return failed(made.error());
        }
        client = *made;
    }

    download::DownloadQueue::Options options;
    options.folder = fs::path(*data) / "downloads";
    options.slot = slot;
    const auto states = std::make_shared<StderrStates>();
    options.sink = states;
    options.config.platform = contracts::this_platform;
    options.config.connections =
        download::bounded_connections(std::stoull(get(values, "connections").value_or("8")));
    options.config.disk_space = [](const fs::path& p) { return fsutil::available_bytes(p); };
    options.runner = download::queue::engine_runner(install::production_keys(), client);
    options.offline = offline::account::queue_offline_reason(
        settings::SettingsStore::following_file(fs::path(*data) / "settings.json"));
    options.offline_code = std::string(offline_code);
    options.patience.stop = stopping.get_token();
    options.patience.stuck = std::make_shared<fsutil::StuckFolders>();
    if (auto wait_ms = get(values, "answer-wait-ms")) {
        options.patience.bound = std::chrono::milliseconds(std::stoull(*wait_ms));
    }
    const auto wait = std::chrono::seconds(std::stoull(get(values, "wait").value_or("5")));
    auto opened = download::DownloadQueue::open(options);
    if (!opened && opened.error().code() == download::queue::failures::queue_busy.code &&
        wait.count() > 0) {
        std::cerr << "waiting up to " << wait.count()
                  << " s for the process that holds the download queue\n";
        options.lock_wait = wait;
        opened = download::DownloadQueue::open(std::move(options));
    }
    if (!opened) {
        return failed(opened.error());
    }
    const std::shared_ptr<download::DownloadQueue> queue = std::move(*opened);
    if (auto problem = queue->file_problem()) {
        std::cerr << *problem << "\n";
    }

    if (*action == "run") {
        std::vector<fs::path> libraries;
        if (auto library = get(values, "library")) {
            libraries.emplace_back(*library);
        }
        std::uint64_t seen = states->events();
        queue->recover_and_start(libraries);
        // The jobs held back by offline mode say so, as the launcher's do.
        queue->offline_changed();
        // A job's end is an event; a discard's is not, so it is looked for now and then. A
        // discard gives up on a folder that doesn't answer within --answer-wait-ms.
        while (!stopping.stop_requested() && (any_to_run(*queue) || !queue->trash_idle())) {
            seen = states->wait_past(seen, stopping.get_token(), discard_check);
        }
        queue->close();
        return print(*queue);
    }

    // Nothing starts in this process: the queue is shut down before it is changed.
    queue->shutdown();
    const int changed = change(*action, values, *queue);
    queue->close();
    return changed == 0 ? print(*queue) : changed;
}

}  // namespace engine_cli
