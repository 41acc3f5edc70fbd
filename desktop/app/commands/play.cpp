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
#include "app/contract.h"
#include "app/failures.h"
#include "app/play_cell.h"
#include "common/failures.h"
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

using page_contract::GameArgs;
using shell::Answer;
using shell::Failure;
using shell::Reply;
using shell::Request;
using tovrin_launcher_lib::state::AppState;

// The started play service; the shell's refusal when a cell it needs is missing, else the
// start's own failure.
std::expected<std::shared_ptr<PlayRuntime>, Failure> runtime(const Request& request) {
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

// A body that works on the started service.
template <class Work>
auto on_runtime(Work work) {
    return [work](Request& request,
                  const auto& args) -> decltype(work(std::declval<const PlayRuntime&>(), args)) {
        auto started = runtime(request);
        if (!started) {
            return started.error();
        }
        return work(**started, args);
    };
}

Answer<ipc::LaunchResult> launch(Request& request, const GameArgs& args) {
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
    auto dir = installed_game(**state, **downloads, args.gameSlug);
    if (!dir) {
        return Reply::command_error(dir.error());
    }
    const ::settings::LaunchOptions options =
        ::play::options::get((*state)->settings(), args.gameSlug);
    auto started = runtime(request);
    if (!started) {
        return started.error();
    }
    return shell::answer_of(::play::launch((*started)->service, args.gameSlug, *dir, options));
}

Answer<std::vector<::play::RunningGame>> running(const PlayRuntime& rt, shell::NoArgs) {
    return ::play::running(*rt.service);
}

Answer<::settings::LaunchOptions> get_launch_options(Request& request, const GameArgs& args) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    return ::play::options::get((*state)->settings(), args.gameSlug);
}

Answer<::settings::LaunchOptions> set_launch_options(Request& request,
                                                     const page_contract::LaunchOptionsArgs& args) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    if (!encoding::is_valid_slug(args.gameSlug)) {
        return Reply::command_error(core::CoreError::from(core::failures::no_such_game));
    }
    std::optional<core::CoreError> refused;
    auto saved = (*state)->update_settings([&](::settings::Settings& current) {
        auto set = ::play::options::set(current, args.gameSlug, args.options);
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
        return Reply::command_error(saved.error());
    }
    return args.options;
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
    namespace declared = page_contract::play;
    shell::CommandTable table;
    table.add(declared::ping, shell::ping_body("play"))
        .add(declared::launch, launch)
        .add(declared::running, on_runtime(running))
        .add(declared::playtime,
             on_runtime([](const PlayRuntime& rt,
                           const GameArgs& args) -> Answer<::play::PlaytimeSummary> {
                 return ::play::playtime(*rt.service, args.gameSlug);
             }))
        .add(declared::force_stop,
             on_runtime([](const PlayRuntime& rt, const page_contract::ForceStopArgs& args) {
                 return shell::answer_of(
                     ::play::force_stop(*rt.service, args.gameSlug, args.confirm));
             }))
        .add(declared::saves_status, on_runtime([](const PlayRuntime& rt, const GameArgs& args) {
                 return shell::answer_of(saves::status_for(*rt.service, args.gameSlug));
             }))
        .add(declared::save_backups, on_runtime([](const PlayRuntime& rt, const GameArgs& args) {
                 return shell::answer_of(saves::backups_for(*rt.service, args.gameSlug));
             }))
        .add(declared::restore_backup,
             on_runtime([](const PlayRuntime& rt, const page_contract::RestoreBackupArgs& args) {
                 return shell::answer_of(
                     saves::restore_backup(*rt.service, args.gameSlug, args.backupId));
             }))
        .add(declared::news, on_runtime([](const PlayRuntime& rt, const GameArgs& args) {
                 return shell::answer_of(
                     news::news(rt.news, rt.service->clock(), rt.service->access(), args.gameSlug));
             }))
        .add(declared::mark_news_read,
             on_runtime([](const PlayRuntime& rt, const page_contract::MarkNewsReadArgs& args) {
                 return shell::answer_of(news::mark_read(rt.news, args.gameSlug, args.ids));
             }))
        .add(declared::save_conflict, on_runtime([](const PlayRuntime& rt, const GameArgs& args) {
                 return shell::answer_of(saves::conflict_for(*rt.service, args.gameSlug));
             }))
        .add(declared::resolve_conflict,
             on_runtime([](const PlayRuntime& rt, const page_contract::ResolveConflictArgs& args) {
                 return shell::answer_of(
                     saves::resolve_conflict(*rt.service, args.gameSlug, args.resolution));
             }))
        .add(declared::get_launch_options, get_launch_options)
        .add(declared::set_launch_options, set_launch_options);
    auto setup = [](shell::App& app) -> std::expected<void, std::string> {
        // A cell registered before this (a test's, with its own clock) is kept.
        (void)app.manage(std::make_shared<PlayCell>());
        return {};
    };
    return shell::Plugin{"play", table.handler(), setup, on_event};
}

}  // namespace commands::play
