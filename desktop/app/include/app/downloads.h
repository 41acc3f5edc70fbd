// The `downloads` plugin's cell and what its commands share: the chunk-source slot the engine's
// jobs read, the download queue started once, the library-folder store built from the current
// settings, and the mapping of engine errors to command answers.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "app/app_state.h"
#include "fetch/control.h"
#include "fetch/error.h"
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
    // Empty until setup fills it; the queue reads it at the start of every job.
    const std::shared_ptr<download::ChunkSourceSlot>& chunk_source() const { return slot_; }
    // The queue once it has started, else null; starts nothing.
    std::shared_ptr<download::DownloadQueue> started() const { return manager_.get(); }
    // Installed states read so far, shared by every store the plugin builds.
    const std::shared_ptr<library_dirs::InstalledCache>& installed_cache() const {
        return installed_;
    }
    shell::AsyncCell<download::DownloadQueue>& manager_cell() { return manager_; }

  private:
    std::shared_ptr<download::ChunkSourceSlot> slot_ =
        std::make_shared<download::ChunkSourceSlot>();
    shell::AsyncCell<download::DownloadQueue> manager_;
    std::shared_ptr<library_dirs::InstalledCache> installed_ =
        std::make_shared<library_dirs::InstalledCache>();
};

using tovrin_launcher_lib::state::AppState;

// Registers `Downloads` and puts the account-backed chunk source into its slot.
std::expected<void, std::string> setup(shell::App& app);
// Ready starts the queue (a failure is dropped); exit shuts it down only when it started.
void on_event(shell::App& app, shell::RunEvent event);

// The queue, started on first use; "starting" while AppState is not registered yet or while
// another launcher process still holds the queue after `lock_wait` (the exit ends the wait).
std::expected<std::shared_ptr<download::DownloadQueue>, ipc::CommandError> manager(
    Downloads& downloads, shell::App& app,
    std::chrono::milliseconds lock_wait = std::chrono::milliseconds(0));
// The one-time start behind `manager`.
std::expected<std::shared_ptr<download::DownloadQueue>, core::CoreError> start_manager(
    const AppState& state, Downloads& downloads, shell::App& app,
    std::chrono::milliseconds lock_wait);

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
