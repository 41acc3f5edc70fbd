// AccountCell: the account service, made once on first use and shared by the account and
// play commands and the download engine's chunk source. A failed start leaves the cell empty
// so that the next caller tries again.
#pragma once

#include <expected>
#include <memory>

#include "app/app_state.h"
#include "ipc/command_error.h"
#include "offline/account_options.h"
#include "shell/async_cell.h"

namespace offline {
class OfflineAccount;
}  // namespace offline

namespace commands::account {

class AccountCell {
  public:
    // `options` are what the service is assembled with; start-up passes the defaults, tests
    // inject clocks, timers, token stores and executors. The settings store and the settings
    // update are always the AppState's.
    explicit AccountCell(offline::AccountOptions options = {}) : options_(std::move(options)) {}

    // The service, starting it from the data folder and the event sink of `state` when the
    // cell is empty.
    std::expected<std::shared_ptr<offline::OfflineAccount>, ipc::CommandError> get(
        const tovrin_launcher_lib::state::AppState& state);

    // The service when it has been started, else null; starts nothing.
    std::shared_ptr<offline::OfflineAccount> started() const { return cell_.get(); }

  private:
    offline::AccountOptions options_;
    shell::AsyncCell<offline::OfflineAccount> cell_;
};

}  // namespace commands::account
