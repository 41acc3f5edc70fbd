// The `downloads` plugin's cell and what its commands share: the chunk-source slot the engine's
// jobs read, the download queue started once, the library-folder store built from the current
// settings, and the mapping of engine errors to command answers.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "common/turns.h"
#include "fetch/control.h"
#include "fetch/error.h"
#include "files/answer_within.h"
#include "ipc/command_error.h"
#include "library/library_dirs.h"
#include "queue/queue.h"
#include "shell/app.h"
#include "shell/async_cell.h"
#include "shell/reply.h"

namespace api {
class ApiAccount;
}  // namespace api

namespace commands::downloads {

// Managed by type for the whole process.
class Downloads {
  public:
    // `exit`: the launcher's stop, which ends every wait for a library folder.
    explicit Downloads(std::stop_token exit = {})
        : patience_{fsutil::default_answer_wait, std::move(exit),
                    std::make_shared<fsutil::StuckFolders>()} {}

    // Empty until setup fills it; the queue reads it at the start of every job.
    const std::shared_ptr<download::ChunkSourceSlot>& chunk_source() const { return slot_; }
    // The queue once it has started, else null; starts nothing.
    std::shared_ptr<download::DownloadQueue> started() const { return manager_.get(); }
    // Installed states read so far, shared by every store the plugin builds.
    const std::shared_ptr<library_dirs::InstalledCache>& installed_cache() const {
        return installed_;
    }
    shell::AsyncCell<download::DownloadQueue>& manager_cell() { return manager_; }
    // At the exit: no queue starts from here, a start under way is waited for, and the queue,
    // when one started, is closed (its lock let go at once).
    void close_queue();
    // True once `close_queue` began: a start of the queue is refused.
    bool queue_closed() const { return queue_closed_; }
    // How long the plugin's commands and its queue wait for a library folder: one whose drive or
    // share doesn't answer is given up on after the bound, at once while an earlier touch of it
    // is still stuck, and at the exit.
    const fsutil::Patience& patience() const { return patience_; }

    // The ready step's start of the queue, and its wait for a queue that another process holds,
    // run `wait` on a thread of its own, so that no command waits behind them (the lock); the
    // thread's stop request ends it early.
    void wait_for_queue(std::function<void(const std::stop_token&)> wait);
    // True while that wait is within its bound (the queue commands answer "starting" meanwhile).
    bool waiting_for_queue() const { return waiting_; }
    // Told by the wait once its bound has passed: the commands try the queue themselves from
    // then on, while the wait may go on looking for it.
    void end_bounded_wait() { waiting_ = false; }
    // Ends the wait at its next look and waits for its thread.
    void stop_waiting();

    // The order of the commands that must take effect in the order the player gave them.
    core::Turns& turns() { return turns_; }

  private:
    std::shared_ptr<download::ChunkSourceSlot> slot_ =
        std::make_shared<download::ChunkSourceSlot>();
    shell::AsyncCell<download::DownloadQueue> manager_;
    std::shared_ptr<library_dirs::InstalledCache> installed_ =
        std::make_shared<library_dirs::InstalledCache>();
    fsutil::Patience patience_;
    core::Turns turns_;
    std::atomic<bool> waiting_ = false;
    std::atomic<bool> queue_closed_ = false;
    // Last, so that it is stopped and joined before what its wait uses goes.
    std::jthread waiter_;
};

using tovrin_launcher_lib::state::AppState;

// Registers `Downloads` and puts the account-backed chunk source into its slot.
std::expected<void, std::string> setup(shell::App& app);
// Ready starts the queue on a thread of its own; while another process holds it, the start waits
// for it there until it is let go or the launcher exits (the queue commands answer "starting"
// until the first try has ended: at most the lock's 10 s and the library folders' bound). Exit
// ends that wait, then shuts the queue down when it started.
void on_event(shell::App& app, shell::RunEvent event);

// The queue, started on first use without waiting for its lock: "starting" while AppState is
// not registered yet or the ready step still waits for the queue, "queue-busy" while another
// process holds it. For the commands that run on the task pool.
std::expected<std::shared_ptr<download::DownloadQueue>, ipc::CommandError> manager(
    Downloads& downloads, shell::App& app);
// The one-time start behind `manager`: opens the queue (waiting up to `lock_wait` for its
// lock, or until `stop`) and starts the recovery of the library folders, each on its own, and
// the next job; it waits for no library folder.
std::expected<std::shared_ptr<download::DownloadQueue>, core::CoreError> start_manager(
    const AppState& state, Downloads& downloads, shell::App& app,
    std::chrono::milliseconds lock_wait, std::stop_token stop);

// The library-folder store of the current settings.
library_dirs::LibraryDirs library_folders(const AppState& state, const Downloads& downloads);

// {code, message} of an engine error: the frame's one conversion.
using shell::command_error;

}  // namespace commands::downloads

namespace commands::play {

// The body of the downloads' account provider: the account service (whose API client the chunk
// source uses), started when needed; none when AccountCell or AppState is not registered or
// the start fails. Nothing is kept between calls.
std::shared_ptr<const api::ApiAccount> account_for_downloads(shell::App& app);

}  // namespace commands::play
