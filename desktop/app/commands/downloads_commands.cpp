// The `downloads` plugin's commands: the queue (list, pause, resume, cancel, move, the four
// enqueues and the bandwidth limit), the library folders and the installed games. Every one is
// answered when its body returns; engine failures go through `command_error`.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/downloads.h"
#include "fetch/queue_records.h"
#include "ipc/results.h"

namespace commands::downloads {
namespace {

namespace fs = std::filesystem;
using download::DownloadError;
using download::JobKind;
using shell::Reply;
using shell::Request;

Reply failed(DownloadError error) {
    return Reply::command_error(error);
}

Reply library_failure(std::string text) {
    return failed(DownloadError(DownloadError::Library{std::move(text)}));
}

// An answer whose paths may not be writable as text: the writer's refusal is the answer.
template <class E>
Reply written(std::expected<std::string, E> text) {
    if (!text) {
        return Reply::text_error(text.error().message());
    }
    return Reply{true, std::move(*text)};
}

ipc::InstalledGame answer_of(const install::InstalledGame& game) {
    return ipc::InstalledGame{
        game.gameSlug, game.library.string(), game.dir.string(), game.buildId,   game.version,
        game.channel,  game.platform,         game.installedAt,  game.sizeBytes, game.launchExe};
}

Reply games_answer(const std::vector<install::InstalledGame>& games) {
    std::vector<ipc::InstalledGame> out;
    out.reserve(games.size());
    for (const auto& game : games) {
        out.push_back(answer_of(game));
    }
    return written(ipc::installed_games_json(out));
}

Reply folders_answer(const library_dirs::LibraryDirs& dirs) {
    std::vector<ipc::LibraryFolder> out;
    for (const auto& folder : library_dirs::listing(dirs)) {
        out.push_back(ipc::LibraryFolder{folder.path.string(), folder.isDefault,
                                         folder.availableBytes, folder.totalBytes, folder.games});
    }
    return written(ipc::library_folders_json(out));
}

// The queue, started when needed; "starting" while AppState is missing.
std::expected<std::shared_ptr<download::DownloadQueue>, Reply> queue_of(Request& request,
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

std::expected<Cells, Reply> cells(Request& request) {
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

// ---- the queue ----

// A queue operation on one job: Downloads, then `id` (and `position`), then the queue, whose
// "starting" is the answer while AppState is missing.
template <class Operation>
Reply on_job(Request& request, bool with_position, Operation operation) {
    auto downloads = request.state<Downloads>("Downloads");
    if (!downloads) {
        return downloads.error();
    }
    auto id = request.arg<std::uint64_t>("id");
    if (!id) {
        return id.error();
    }
    std::uint64_t position = 0;
    if (with_position) {
        auto given = request.arg<std::uint64_t>("position");
        if (!given) {
            return given.error();
        }
        position = *given;
    }
    auto queue = queue_of(request, **downloads);
    if (!queue) {
        return queue.error();
    }
    if (auto done = operation(**queue, *id, position); !done) {
        return failed(std::move(done.error()));
    }
    return Reply::null();
}

Reply list_queue(Request& request) {
    auto downloads = request.state<Downloads>("Downloads");
    if (!downloads) {
        return downloads.error();
    }
    auto queue = queue_of(request, **downloads);
    if (!queue) {
        return queue.error();
    }
    return written(download::jobs_text((*queue)->list()));
}

Reply pause(Request& request) {
    return on_job(request, false, [](download::DownloadQueue& q, std::uint64_t id, std::uint64_t) {
        return q.pause(id);
    });
}

Reply resume(Request& request) {
    return on_job(request, false, [](download::DownloadQueue& q, std::uint64_t id, std::uint64_t) {
        return q.resume(id);
    });
}

Reply cancel(Request& request) {
    return on_job(request, false, [](download::DownloadQueue& q, std::uint64_t id, std::uint64_t) {
        return q.cancel(id);
    });
}

Reply move_job(Request& request) {
    return on_job(request, true,
                  [](download::DownloadQueue& q, std::uint64_t id, std::uint64_t position) {
                      return q.move_job(id, position);
                  });
}

// Every enqueue ends here: the queue, the current connection setting, the job.
Reply enqueue(Request& request, const Cells& cells, JobKind kind, const std::string& slug,
              const fs::path& library, contracts::GameChannel channel) {
    auto queue = queue_of(request, *cells.downloads);
    if (!queue) {
        return queue.error();
    }
    const std::uint32_t connections = cells.state->settings().downloadConnections;
    (*queue)->set_connections(connections == 0 ? 1 : connections);
    auto job = (*queue)->enqueue(kind, slug, library, channel);
    if (!job) {
        return failed(std::move(job.error()));
    }
    return written(download::job_text(*job));
}

Reply enqueue_install(Request& request) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    auto library = request.optional_arg<std::string>("library");
    if (!library) {
        return library.error();
    }
    auto channel = request.optional_arg<contracts::GameChannel>("channel");
    if (!channel) {
        return channel.error();
    }
    const auto dirs = library_folders(*got->state, *got->downloads);
    fs::path target;
    if (*library) {
        auto found = library_dirs::find(dirs, **library);
        if (!found) {
            return library_failure(fmt::format("{} is not a library", **library));
        }
        target = std::move(*found);
    } else if (auto installed = library_dirs::find_installed(dirs, *slug)) {
        target = installed->library;  // reinstalled where it is
    } else if (dirs.default_folder) {
        target = *dirs.default_folder;
    } else {
        return library_failure("no library folder; add one first");
    }
    return enqueue(request, *got, JobKind::install, *slug, target,
                   channel->value_or(contracts::GameChannel::stable));
}

// Update, repair and uninstall work where the game is installed, and only there; a game that
// is not installed is refused before the queue is started.
Reply enqueue_installed(Request& request, JobKind kind, bool channel_argument) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    std::optional<contracts::GameChannel> channel;
    if (channel_argument) {
        auto given = request.optional_arg<contracts::GameChannel>("channel");
        if (!given) {
            return given.error();
        }
        channel = *given;
    }
    auto installed =
        library_dirs::find_installed(library_folders(*got->state, *got->downloads), *slug);
    if (!installed) {
        return failed(DownloadError(DownloadError::NotInstalled{}));
    }
    return enqueue(request, *got, kind, *slug, installed->library,
                   channel.value_or(installed->channel));
}

Reply enqueue_update(Request& request) {
    return enqueue_installed(request, JobKind::update, true);
}

Reply enqueue_repair(Request& request) {
    return enqueue_installed(request, JobKind::repair, false);
}

Reply enqueue_uninstall(Request& request) {
    return enqueue_installed(request, JobKind::uninstall, false);
}

Reply set_bandwidth_limit(Request& request) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto kib = request.optional_arg<std::uint32_t>("kibPerSecond");
    if (!kib) {
        return kib.error();
    }
    auto queue = queue_of(request, *got->downloads);
    if (!queue) {
        return queue.error();
    }
    // 0 is no limit, stored as null; the limiter changes at once, whatever the file does.
    const std::optional<std::uint32_t> wanted =
        *kib && **kib != 0 ? *kib : std::optional<std::uint32_t>();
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
    return Reply::null();
}

// ---- library folders and installed games ----

Reply list_libraries(Request& request) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    return folders_answer(library_folders(*got->state, *got->downloads));
}

Reply add_library(Request& request) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto path = request.arg<std::string>("path");
    if (!path) {
        return path.error();
    }
    const auto dirs = library_folders(*got->state, *got->downloads);
    if (auto added = library_dirs::add(dirs, *path); !added) {
        return failed(std::move(added.error()));
    }
    return folders_answer(dirs);
}

Reply remove_library(Request& request) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    auto path = request.arg<std::string>("path");
    if (!path) {
        return path.error();
    }
    auto queue = queue_of(request, *got->downloads);
    if (!queue) {
        return queue.error();
    }
    const auto dirs = library_folders(*got->state, *got->downloads);
    auto removed = library_dirs::remove(
        dirs, *path, [&](const fs::path& folder) { return (*queue)->library_in_use(folder); });
    if (!removed) {
        return failed(std::move(removed.error()));
    }
    return folders_answer(dirs);
}

Reply installed_games(Request& request) {
    auto got = cells(request);
    if (!got) {
        return got.error();
    }
    return games_answer(
        library_dirs::installed_games(library_folders(*got->state, *got->downloads)));
}

}  // namespace

shell::Plugin init() {
    using shell::Mode;
    shell::CommandTable table;
    table.add("ping", Mode::at_once, shell::ping_body("downloads"))
        .add("queue", Mode::at_once, list_queue)
        .add("pause", Mode::at_once, pause)
        .add("resume", Mode::at_once, resume)
        .add("cancel", Mode::at_once, cancel)
        .add("move_job", Mode::at_once, move_job)
        .add("enqueue_install", Mode::at_once, enqueue_install)
        .add("enqueue_update", Mode::at_once, enqueue_update)
        .add("enqueue_repair", Mode::at_once, enqueue_repair)
        .add("enqueue_uninstall", Mode::at_once, enqueue_uninstall)
        .add("set_bandwidth_limit", Mode::at_once, set_bandwidth_limit)
        .add("list_libraries", Mode::at_once, list_libraries)
        .add("add_library", Mode::at_once, add_library)
        .add("remove_library", Mode::at_once, remove_library)
        .add("installed_games", Mode::at_once, installed_games);
    return shell::Plugin{"downloads", table.handler(), setup, on_event};
}

}  // namespace commands::downloads
