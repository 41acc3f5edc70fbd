// The play plugin: launching and stopping games, running games, play time, cloud-save status,
// backups and conflicts, game news, and each game's launch options. Every command but `ping`
// and the two launch-option commands runs as a task on the play service, which it starts on
// first use; the service's own failures pass through unchanged.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/account_cell.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/play_cell.h"
#include "contracts/encoding.h"
#include "news/news.h"
#include "play/after_exit.h"
#include "play/launch.h"
#include "play/options.h"
#include "play/saves_commands.h"
#include "play/sessions.h"
#include "saves/conflicts.h"
#include "shell/app.h"

namespace commands::play {
namespace {

using shell::Reply;
using shell::Request;
using tovrin_launcher_lib::state::AppState;

template <class T>
Reply answer(const std::expected<T, core::CoreError>& result) {
    if (!result) {
        return Reply::command_error(result.error());
    }
    if constexpr (std::is_void_v<T>) {
        return Reply::null();
    } else {
        return Reply::value(*result);
    }
}

// The started play service; the shell's refusal when a cell it needs is missing, else the
// start's own failure.
std::expected<std::shared_ptr<PlayRuntime>, Reply> runtime(const Request& request) {
    auto cell = request.state<PlayCell>("PlayCell");
    if (!cell) {
        return std::unexpected(std::move(cell.error()));
    }
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    auto accounts = request.state<account::AccountCell>("AccountCell");
    if (!accounts) {
        return std::unexpected(std::move(accounts.error()));
    }
    auto started = (*cell)->get(request.app(), **state, **accounts);
    if (!started) {
        return std::unexpected(Reply::command_error(started.error()));
    }
    return *std::move(started);
}

// A body that reads the game's slug, then works on the started service.
template <class Work>
shell::CommandTable::Body with_slug(Work work) {
    return [work](Request& request) -> Reply {
        auto slug = request.arg<std::string>("gameSlug");
        if (!slug) {
            return slug.error();
        }
        auto started = runtime(request);
        if (!started) {
            return started.error();
        }
        return work(**started, *slug);
    };
}

Reply launch(Request& request) {
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    // Refusals come in this order: not installed, no service, not a slug, already running.
    // The last two, the reservation and the "launching"/"failed" events are the pipeline's.
    auto downloads = request.state<commands::downloads::Downloads>("Downloads");
    if (!downloads) {
        return downloads.error();
    }
    auto dir = installed_game(**state, **downloads, *slug);
    if (!dir) {
        return Reply::command_error(dir.error());
    }
    const ::settings::LaunchOptions options = ::play::options::get((*state)->settings(), *slug);
    auto started = runtime(request);
    if (!started) {
        return started.error();
    }
    return answer(::play::launch((*started)->service, *slug, *dir, options));
}

Reply running(Request& request) {
    auto started = runtime(request);
    if (!started) {
        return started.error();
    }
    std::vector<ipc::RunningGame> games;
    for (const auto& game : ::play::running(*(*started)->service)) {
        games.push_back(ipc::RunningGame{game.gameSlug, game.sessionId,
                                         static_cast<std::uint32_t>(game.pid), game.startedAt});
    }
    return Reply::value(games);
}

Reply force_stop(Request& request) {
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    auto confirm = request.arg<bool>("confirm");
    if (!confirm) {
        return confirm.error();
    }
    auto started = runtime(request);
    if (!started) {
        return started.error();
    }
    return answer(::play::force_stop(*(*started)->service, *slug, *confirm));
}

Reply restore_backup(Request& request) {
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    auto backup = request.arg<std::string>("backupId");
    if (!backup) {
        return backup.error();
    }
    auto started = runtime(request);
    if (!started) {
        return started.error();
    }
    return answer(saves::restore_backup(*(*started)->service, *slug, *backup));
}

Reply resolve_conflict(Request& request) {
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    auto resolution = request.arg<saves::sync::ConflictResolution>("resolution");
    if (!resolution) {
        return resolution.error();
    }
    auto started = runtime(request);
    if (!started) {
        return started.error();
    }
    return answer(saves::resolve_conflict(*(*started)->service, *slug, *resolution));
}

Reply mark_news_read(Request& request) {
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    auto ids = request.optional_arg<std::vector<std::string>>("ids");
    if (!ids) {
        return ids.error();
    }
    auto started = runtime(request);
    if (!started) {
        return started.error();
    }
    return answer(news::mark_read((*started)->news, *slug, *ids));
}

Reply get_launch_options(Request& request) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    return Reply::value(::play::options::get((*state)->settings(), *slug));
}

Reply set_launch_options(Request& request) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    auto slug = request.arg<std::string>("gameSlug");
    if (!slug) {
        return slug.error();
    }
    // An object: the record's array form would read `[]` as the defaults, which remove the
    // game's options.
    auto options = request.object_arg<::settings::LaunchOptions>("options");
    if (!options) {
        return options.error();
    }
    if (!encoding::is_valid_slug(*slug)) {
        return Reply::command_error(ipc::CommandError{"not-found", "There is no such game."});
    }
    std::optional<core::CoreError> refused;
    auto saved = (*state)->update_settings([&](::settings::Settings& current) {
        auto set = ::play::options::set(current, *slug, *options);
        if (!set) {
            refused = std::move(set.error());
            return false;  // nothing is written and nothing announced
        }
        return true;
    });
    if (refused) {
        return Reply::command_error(*refused);
    }
    if (!saved) {
        return Reply::command_error(ipc::CommandError{"io", saved.error().message()});
    }
    return Reply::value(*options);
}

void on_event(shell::App& app, shell::RunEvent event) {
    if (event == shell::RunEvent::ready) {
        auto state = app.state<AppState>();
        // Only games left running by an earlier run need the service before a command does.
        if (state && ::play::sessions::has_running(state->data_dir())) {
            (void)app.tasks().post([&app] { startup_task(app); });
        }
        return;
    }
    if (auto cell = app.state<PlayCell>()) {
        if (auto started = cell->started()) {
            started->stop();  // the games keep running and stay recorded as running
        }
    }
}

}  // namespace

shell::Plugin init() {
    using shell::Mode;
    shell::CommandTable table;
    table.add("ping", Mode::at_once, shell::ping_body("play"))
        .add("launch", Mode::waiting, launch)
        .add("running", Mode::waiting, running)
        .add("playtime", Mode::waiting,
             with_slug([](const PlayRuntime& rt, const std::string& slug) {
                 return Reply::value(::play::playtime(*rt.service, slug));
             }))
        .add("force_stop", Mode::waiting, force_stop)
        .add("saves_status", Mode::waiting,
             with_slug([](const PlayRuntime& rt, const std::string& slug) {
                 return answer(saves::status_for(*rt.service, slug));
             }))
        .add("save_backups", Mode::waiting,
             with_slug([](const PlayRuntime& rt, const std::string& slug) {
                 return answer(saves::backups_for(*rt.service, slug));
             }))
        .add("restore_backup", Mode::waiting, restore_backup)
        .add(
            "news", Mode::waiting, with_slug([](const PlayRuntime& rt, const std::string& slug) {
                return answer(news::news(rt.news, rt.service->clock(), rt.service->access(), slug));
            }))
        .add("mark_news_read", Mode::waiting, mark_news_read)
        .add("resolve_conflict", Mode::waiting, resolve_conflict)
        .add("get_launch_options", Mode::at_once, get_launch_options)
        .add("set_launch_options", Mode::at_once, set_launch_options);
    auto setup = [](shell::App& app) -> std::expected<void, std::string> {
        // A cell registered before this (a test's, with its own clock) is kept.
        (void)app.manage(std::make_shared<PlayCell>());
        return {};
    };
    return shell::Plugin{"play", table.handler(), setup, on_event};
}

}  // namespace commands::play
