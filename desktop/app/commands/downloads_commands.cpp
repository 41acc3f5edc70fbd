// The `downloads` plugin's commands: the queue (list, pause, resume, cancel, move, the four
// enqueues and the bandwidth limit), the library folders and the installed games. Every one is
// answered when its body returns; engine failures go through `command_error`. Commands about the
// same job, game or library folder take effect in the order the player gave them: each takes its
// turn as it arrives on the command thread and acts once the earlier changes of what it is about
// have ended, on the task pool, so nothing waits there for a folder, and a folder that doesn't
// answer holds up only the commands about it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/contract.h"
#include "app/downloads.h"
#include "common/turns.h"
#include "fetch/queue_records.h"
#include "files/path_text.h"
#include "files/stuck_folders.h"

namespace commands::downloads {
namespace {

namespace fs = std::filesystem;
using download::DownloadError;
using download::JobKind;
using shell::Answer;
using shell::Failure;
using shell::Reply;
using Folders = std::vector<library_dirs::LibraryFolder>;
using Games = std::vector<install::InstalledGame>;
using shell::Request;

Failure failed(DownloadError error) {
    return Reply::command_error(error);
}

Failure library_failure(std::string text) {
    return failed(DownloadError(DownloadError::Library{std::move(text)}));
}

// An answer whose paths may not be writable as text: the writer's refusal is the answer.
template <class Result, class E>
Answer<Result> written(std::expected<std::string, E> text) {
    if (!text) {
        return Reply::text_error(text.error().message());
    }
    return Answer<Result>::written(std::move(*text));
}

// The installed games and the library folders are answered as their modules hold them.
Answer<Games> games_answer(const Games& games) {
    return written<Games>(fsutil::write_with_paths(games));
}

Answer<Folders> folders_answer(const library_dirs::LibraryDirs& dirs) {
    return written<Folders>(fsutil::write_with_paths(library_dirs::listing(dirs)));
}

// The queue, started when needed; "starting" or "queue-busy" while it cannot be.
std::expected<std::shared_ptr<download::DownloadQueue>, Failure> queue_of(Request& request,
                                                                          Downloads& downloads) {
    auto queue = manager(downloads, request.app());
    if (!queue) {
        return std::unexpected(Reply::command_error(queue.error()));
    }
    return std::move(*queue);
}

// AppState, then Downloads: the frame answers for either that is missing.
struct Cells {
    std::shared_ptr<AppState> state;
    std::shared_ptr<Downloads> downloads;
};

std::expected<Cells, Failure> cells(Request& request) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return std::unexpected(state.error());
    }
    auto downloads = request.state<Downloads>("Downloads");
    if (!downloads) {
        return std::unexpected(downloads.error());
    }
    return Cells{std::move(*state), std::move(*downloads)};
}

// ---- the order of the commands ----

using core::Turns;

constexpr std::string_view bandwidth_key = "bandwidth";
// The kinds of keys whose every key a turn may read.
constexpr std::string_view job_kind = "job:";
constexpr std::string_view listed_kind = "listed:";
constexpr std::string_view adding_kind = "adding:";
constexpr std::string_view queued_into_kind = "queued-into:";

Turns::Key changes(std::string key) {
    return Turns::Key{std::move(key), Turns::Access::changes};
}

Turns::Key reads(std::string key) {
    return Turns::Key{std::move(key), Turns::Access::reads};
}

Turns::Key reads_every(std::string_view kind) {
    return Turns::Key{std::string(kind), Turns::Access::reads_every};
}

Turns::Key reads_every_acting(std::string_view kind) {
    return Turns::Key{std::string(kind), Turns::Access::reads_every_acting};
}

std::string game_key(std::string_view slug) {
    return fmt::format("game:{}", slug);
}

// A folder as the page names it, however it is spelled (`fsutil::folder_key`); nothing is looked
// at. Its keys: "listed:" its place in the list of library folders (an add or a removal changes
// it), "adding:" its add, "queued-into:" the jobs queued into it by its name.
std::string folder_turn_key(std::string_view kind, const std::string& path) {
    return fmt::format("{}{}", kind, fsutil::folder_key(fs::path(path)));
}

// The turn of a command about `keys`, taken as it arrives; none while the cell is missing (the
// body then answers that).
Turns::Turn take_turn(Request& request, std::vector<Turns::Key> keys) {
    auto downloads = request.app().state<Downloads>();
    return downloads ? downloads->turns().take(std::move(keys)) : Turns::Turn();
}

// A body run in its turn: once the earlier changes of what it is about have ended. The turn
// ends with the body, so what comes after acts on what the body left.
template <class Body>
auto in_turn(Body body) {
    return [body](Request& request, const auto& args,
                  Turns::Turn& turn) -> decltype(body(request, args, turn)) {
        if (!turn.wait(request.stop_token())) {
            return Reply::text_error("the launcher is shutting down");
        }
        auto answer = body(request, args, turn);
        turn.end();
        return answer;
    };
}

// A job's commands are about the job and its game (a cancel, then a new install of the game).
Turns::Turn job_turn(Request& request, const page_contract::JobArgs& args) {
    std::vector<Turns::Key> keys{changes(fmt::format("{}{}", job_kind, args.id))};
    auto downloads = request.app().state<Downloads>();
    if (auto queue = downloads ? downloads->started() : nullptr) {
        if (auto game = queue->game_of(args.id)) {
            keys.push_back(changes(game_key(*game)));
        }
    }
    return take_turn(request, std::move(keys));
}

Turns::Turn move_turn(Request& request, const page_contract::MoveJobArgs& args) {
    return job_turn(request, page_contract::JobArgs{args.id});
}

// The job list shows what the earlier commands about jobs did (a pause sent just before it); a
// new job shows once its enqueue has ended, which may wait for its folder. A command about a job
// that still waits for an earlier enqueue of its game has not acted: the list shows the job as it
// stands rather than wait with it for that enqueue's folder.
Turns::Turn list_turn(Request& request, const shell::NoArgs&) {
    return take_turn(request, {reads_every_acting(job_kind)});
}

// An enqueue changes its game. Into a folder it names, it is about that folder only: after an add
// or a removal of it, and before a later removal of it (which must see the job). Naming none, it
// chooses among the folders: where the game is installed, else the default folder. A folder being
// added may hold the game, so it waits for earlier adds; one being removed can't be chosen (a
// removal is refused while a game is installed there), so it never waits for a removal.
Turns::Turn install_turn(Request& request, const page_contract::EnqueueInstallArgs& args) {
    if (args.library) {
        return take_turn(request, {changes(game_key(args.gameSlug)),
                                   reads(folder_turn_key(listed_kind, *args.library)),
                                   changes(folder_turn_key(queued_into_kind, *args.library))});
    }
    return take_turn(request, {changes(game_key(args.gameSlug)), reads_every(adding_kind)});
}

template <class Args>
Turns::Turn game_turn(Request& request, const Args& args) {
    return take_turn(request, {changes(game_key(args.gameSlug)), reads_every(adding_kind)});
}

// The folders' listing and the installed games read every folder of the list.
template <class Args>
Turns::Turn reads_libraries(Request& request, const Args&) {
    return take_turn(request, {reads_every(listed_kind)});
}

Turns::Turn limit_turn(Request& request, const page_contract::BandwidthLimitArgs&) {
    return take_turn(request, {changes(std::string(bandwidth_key))});
}

// An add or a removal is about its folder only: one that doesn't answer holds up the commands
// about it (and the listings of every folder), not those about other folders.
Turns::Turn add_turn(Request& request, const page_contract::LibraryPathArgs& args) {
    return take_turn(request, {changes(folder_turn_key(listed_kind, args.path)),
                               changes(folder_turn_key(adding_kind, args.path))});
}

Turns::Turn remove_turn(Request& request, const page_contract::LibraryPathArgs& args) {
    return take_turn(request, {changes(folder_turn_key(listed_kind, args.path)),
                               reads(folder_turn_key(queued_into_kind, args.path))});
}

// ---- the queue ----

// A queue operation on one job: Downloads, then the queue, whose "starting" is the answer
// while AppState is missing.
std::expected<std::shared_ptr<download::DownloadQueue>, Failure> queue_of(Request& request) {
    auto downloads = request.state<Downloads>("Downloads");
    if (!downloads) {
        return std::unexpected(downloads.error());
    }
    return queue_of(request, **downloads);
}

template <class Operation>
auto on_job(Operation operation) {
    return in_turn(
        [operation](Request& request, const auto& args, const Turns::Turn&) -> Answer<void> {
            auto queue = queue_of(request);
            if (!queue) {
                return queue.error();
            }
            if (auto done = operation(**queue, args); !done) {
                return failed(std::move(done.error()));
            }
            return shell::done;
        });
}

// On the task pool, where it may take the queue once another process let it go.
Answer<std::vector<download::Job>> list_queue(Request& request, const shell::NoArgs&,
                                              const Turns::Turn&) {
    auto queue = queue_of(request);
    if (!queue) {
        return queue.error();
    }
    return written<std::vector<download::Job>>(download::jobs_text((*queue)->list()));
}

// Every enqueue ends here: the queue, the current connection setting, the job (whose library
// folder the queue claims: one whose drive is away is refused at once).
Answer<download::Job> enqueue(Request& request, const Cells& cells, JobKind kind,
                              const std::string& slug, const fs::path& library,
                              contracts::GameChannel channel, const Turns::Turn& turn) {
    auto queue = queue_of(request, *cells.downloads);
    if (!queue) {
        return queue.error();
    }
    const std::uint32_t connections = cells.state->settings().downloadConnections;
    (*queue)->set_connections(connections == 0 ? 1 : connections);
    // It stands in the queue where the player asked for it, whichever folder answered first.
    auto job = (*queue)->enqueue(kind, slug, library, channel, turn.number());
    if (!job) {
        return failed(std::move(job.error()));
    }
    return written<download::Job>(download::job_text(*job));
}

Answer<download::Job> enqueue_install(Request& request,
                                      const page_contract::EnqueueInstallArgs& args,
                                      const Turns::Turn& turn) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    const auto dirs = library_folders(*got->state, *got->downloads);
    fs::path target;
    if (args.library) {
        auto found = library_dirs::find(dirs, *args.library);
        if (!found) {
            return library_failure(fmt::format("{} is not a library", *args.library));
        }
        target = std::move(*found);
    } else {
        // A game that may be in a folder that doesn't answer is refused naming that folder,
        // never installed a second time elsewhere.
        auto installed = library_dirs::locate(dirs, args.gameSlug);
        if (!installed) {
            return failed(std::move(installed.error()));
        }
        if (*installed) {
            target = (*installed)->library;  // reinstalled where it is
        } else if (dirs.default_folder) {
            target = *dirs.default_folder;
        } else {
            return library_failure("no library folder; add one first");
        }
    }
    return enqueue(request, *got, JobKind::install, args.gameSlug, target,
                   args.channel.value_or(contracts::GameChannel::stable), turn);
}

// Update, repair and uninstall work where the game is installed, and only there; a game that
// is not installed is refused before the queue is started, one whose folder doesn't answer with
// the sentence that names that folder.
Answer<download::Job> enqueue_installed(Request& request, JobKind kind, const std::string& slug,
                                        std::optional<contracts::GameChannel> channel,
                                        const Turns::Turn& turn) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto installed = library_dirs::locate(library_folders(*got->state, *got->downloads), slug);
    if (!installed) {
        return failed(std::move(installed.error()));
    }
    if (!*installed) {
        return failed(DownloadError(DownloadError::NotInstalled{}));
    }
    return enqueue(request, *got, kind, slug, (*installed)->library,
                   channel.value_or((*installed)->channel), turn);
}

Answer<download::Job> enqueue_update(Request& request, const page_contract::EnqueueUpdateArgs& args,
                                     const Turns::Turn& turn) {
    return enqueue_installed(request, JobKind::update, args.gameSlug, args.channel, turn);
}

Answer<download::Job> enqueue_repair(Request& request, const page_contract::GameArgs& args,
                                     const Turns::Turn& turn) {
    return enqueue_installed(request, JobKind::repair, args.gameSlug, std::nullopt, turn);
}

Answer<download::Job> enqueue_uninstall(Request& request, const page_contract::GameArgs& args,
                                        const Turns::Turn& turn) {
    return enqueue_installed(request, JobKind::uninstall, args.gameSlug, std::nullopt, turn);
}

// On the task pool, where it may start the queue, in its turn: two limits asked one after the
// other end as the second says.
Answer<void> set_bandwidth_limit(Request& request, const page_contract::BandwidthLimitArgs& args,
                                 const Turns::Turn&) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto queue = queue_of(request, *got->downloads);
    if (!queue) {
        return queue.error();
    }
    // 0 is no limit, stored as null; the limiter changes at once, whatever the file does.
    const std::optional<std::uint32_t> wanted = args.kibPerSecond && *args.kibPerSecond != 0
                                                    ? args.kibPerSecond
                                                    : std::optional<std::uint32_t>();
    (*queue)->limiter().set_limit(wanted ? std::uint64_t{*wanted} * 1024 : 0);
    // Memory keeps the new value even when the file cannot take it, so that get_settings
    // tells the limit the downloads run at.
    auto saved = got->state->update_settings(
        [&](::settings::Settings& settings) {
            if (settings.downloadLimitKib == wanted) {
                return false;
            }
            settings.downloadLimitKib = wanted;
            return true;
        },
        ::settings::SettingsStore::OnFailedSave::keep_change);
    if (!saved) {
        return failed(DownloadError(DownloadError::Io{saved.error().message()}));
    }
    return shell::done;
}

// ---- library folders and installed games ----

Answer<Folders> list_libraries(Request& request, const shell::NoArgs&, const Turns::Turn&) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    return folders_answer(library_folders(*got->state, *got->downloads));
}

Answer<Folders> add_library(Request& request, const page_contract::LibraryPathArgs& args,
                            const Turns::Turn&) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    const auto dirs = library_folders(*got->state, *got->downloads);
    if (auto added = library_dirs::add(dirs, args.path); !added) {
        return failed(std::move(added.error()));
    }
    return folders_answer(dirs);
}

Answer<Folders> remove_library(Request& request, const page_contract::LibraryPathArgs& args,
                               const Turns::Turn&) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto queue = queue_of(request, *got->downloads);
    if (!queue) {
        return queue.error();
    }
    const auto dirs = library_folders(*got->state, *got->downloads);
    auto removed = library_dirs::remove(
        dirs, args.path, [&](const fs::path& folder) { return (*queue)->library_in_use(folder); });
    if (!removed) {
        return failed(std::move(removed.error()));
    }
    return folders_answer(dirs);
}

Answer<Games> installed_games(Request& request, const shell::NoArgs&, const Turns::Turn&) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    return games_answer(
        library_dirs::installed_games(library_folders(*got->state, *got->downloads)));
}

}  // namespace

shell::Plugin init() {
    namespace declared = page_contract::downloads;
    using download::DownloadQueue;
    using page_contract::JobArgs;
    shell::CommandTable table;
    using shell::NoArgs;
    table.add(declared::ping, shell::ping_body("downloads"))
        .add(declared::queue, list_turn, in_turn(list_queue))
        .add(declared::pause, job_turn,
             on_job([](DownloadQueue& q, const JobArgs& a) { return q.pause(a.id); }))
        .add(declared::resume, job_turn,
             on_job([](DownloadQueue& q, const JobArgs& a) { return q.resume(a.id); }))
        .add(declared::cancel, job_turn,
             on_job([](DownloadQueue& q, const JobArgs& a) { return q.cancel(a.id); }))
        .add(declared::move_job, move_turn,
             on_job([](DownloadQueue& q, const page_contract::MoveJobArgs& a) {
                 return q.move_job(a.id, a.position);
             }))
        .add(declared::enqueue_install, install_turn, in_turn(enqueue_install))
        .add(declared::enqueue_update, game_turn<page_contract::EnqueueUpdateArgs>,
             in_turn(enqueue_update))
        .add(declared::enqueue_repair, game_turn<page_contract::GameArgs>, in_turn(enqueue_repair))
        .add(declared::enqueue_uninstall, game_turn<page_contract::GameArgs>,
             in_turn(enqueue_uninstall))
        .add(declared::set_bandwidth_limit, limit_turn, in_turn(set_bandwidth_limit))
        .add(declared::list_libraries, reads_libraries<NoArgs>, in_turn(list_libraries))
        .add(declared::add_library, add_turn, in_turn(add_library))
        .add(declared::remove_library, remove_turn, in_turn(remove_library))
        .add(declared::installed_games, reads_libraries<NoArgs>, in_turn(installed_games));
    return shell::Plugin{"downloads", table.handler(), setup, on_event};
}

}  // namespace commands::downloads
