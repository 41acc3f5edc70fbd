// The account provider of the downloads' chunk source: the account service held by
// AccountCell, started by whichever download job asks first.
#include "app/account_cell.h"
#include "app/downloads.h"
#include "offline/account.h"

namespace commands::play {

std::shared_ptr<const api::ApiAccount> account_for_downloads(shell::App& app) {
    auto cell = app.state<account::AccountCell>();
    auto state = app.state<tovrin_launcher_lib::state::AppState>();
    if (!cell || !state) {
        return nullptr;
    }
    auto service = cell->get(*state);
    if (!service) {
        return nullptr;  // the job ends "not signed in"; the next one tries the start again
    }
    return std::move(*service);
}

}  // namespace commands::play
