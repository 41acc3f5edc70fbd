// PlayCell: the play service, started once on the first play command that needs it (or at
// ready when sessions.json records running games), with the news store of its folder and its
// background recovery; and the play service's sink that passes its events on to the page.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/account_cell.h"
#include "app/app_state.h"
#include "app/downloads.h"
#include "app/event_sinks.h"
#include "auth/clock.h"
#include "ipc/command_error.h"
#include "ipc/events.h"
#include "news/news.h"
#include "play/play_service.h"
#include "shell/app.h"
#include "shell/async_cell.h"

namespace commands::play {

// The started play service and what lives as long as it does.
struct PlayRuntime {
    PlayRuntime(std::shared_ptr<::play::PlayService> started, std::jthread recovery);
    // Stops the recovery and the watchers; games keep running.
    ~PlayRuntime();
    PlayRuntime(const PlayRuntime&) = delete;
    PlayRuntime& operator=(const PlayRuntime&) = delete;

    // At exit: the watchers and the recovery stop and are waited for, so that nothing of the
    // service reports to the page afterwards. Idempotent.
    void stop();

    std::shared_ptr<::play::PlayService> service;
    ::news::NewsStore news;  // the service's news folder and its one lock

  private:
    std::mutex stop_mutex_;
    std::jthread recovery_;
};

// What the cell starts the service with besides the application's state; the product's
// values when left empty. Tests inject the clock and watch the recovery.
struct PlayOptions {
    std::shared_ptr<const auth::clock::Clock> clock;  // the system clock
    // Called once the recovery has taken up the recorded sessions and ended its first pass.
    std::function<void()> recovery_pass_done;
};

// The service's configuration: this computer's name, the save folders from HOME and
// XDG_DOCUMENTS_DIR, a 1 s poll and a 30 s heartbeat; storage traffic is https only (the
// service's storage client takes nothing else). `running_games` is raised and lowered
// around every watched game.
::play::PlayServiceConfig play_config(
    std::shared_ptr<std::atomic<std::size_t>> running_games = nullptr);

class PlayCell {
  public:
    explicit PlayCell(PlayOptions options = {}) : options_(std::move(options)) {}

    // The running service, starting it when the cell is empty: the account service from
    // `accounts` (its failure is the answer and leaves this cell empty too), the page's event
    // sink, the clock, the configuration, and the recovery thread. One start at a time.
    std::expected<std::shared_ptr<PlayRuntime>, ipc::CommandError> get(
        shell::App& app, const tovrin_launcher_lib::state::AppState& state,
        account::AccountCell& accounts);

    // The service when it has been started, else null; starts nothing.
    std::shared_ptr<PlayRuntime> started() const { return cell_.get(); }

  private:
    PlayOptions options_;
    shell::AsyncCell<PlayRuntime> cell_;
};

// The play service's sink: a play-state change goes to the page as the AppEvent "play:state"
// through the application's sink, the other events under their own names.
class PagePlayEvents final : public ::play::PlayEvents {
  public:
    PagePlayEvents(shell::App& app, std::shared_ptr<ipc::EventSink> events)
        : sink_(app, std::move(events)) {}
    void emit(const ipc::PlayEvent& event) override { sink_.emit(event); }

  private:
    tovrin_launcher_lib::PlayEventSink sink_;
};

// Where `slug` is installed: the first library folder, default first, that holds it;
// "not-installed" when none does. Reads through the downloads plugin's store, which re-reads an
// installed state whenever its file changed.
std::expected<std::filesystem::path, ipc::CommandError> installed_game(
    const tovrin_launcher_lib::state::AppState& state,
    const commands::downloads::Downloads& downloads, std::string_view slug);

// The ready hook's work when sessions.json records running games: start the service and drop
// the answer (the next command tries again after a failure).
void startup_task(shell::App& app);

}  // namespace commands::play
