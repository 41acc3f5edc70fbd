// The play plugin fixture's members that reach the cells (the play cell, the account cell and
// its service), apart from the rest so that the two halves compile about evenly.
#include "play_plugin_fixture.h"

#include "account_fixture.h"
#include "app/account_cell.h"
#include "app/play_cell.h"
#include "offline/account.h"

namespace commands::play::testing {

shell::Plugin PlayApp::cells(const offline::AccountOptions& account) {
    return shell::Plugin{"test-cells", [](shell::Invocation&) { return false; },
                         [this, account](shell::App& a) -> std::expected<void, std::string> {
                             // As the account plugin starts it: the exit ends its waits.
                             offline::AccountOptions options = account;
                             options.stop = a.stop_token();
                             a.manage(std::make_shared<account::AccountCell>(options));
                             a.manage(activity);
                             a.manage(std::make_shared<PlayCell>(PlayOptions{
                                 kit->clock, [passes = recovery_passes] { ++*passes; }}));
                             return {};
                         },
                         nullptr};
}

std::shared_ptr<PlayRuntime> PlayApp::started() const {
    return app->state<PlayCell>()->started();
}

bool PlayApp::account_started() const {
    return app->state<account::AccountCell>()->started() != nullptr;
}

::testing::AssertionResult PlayApp::go_offline() {
    const auto account = app->state<account::AccountCell>()->started();
    if (!account) {
        return ::testing::AssertionFailure() << "the account service has not started";
    }
    const auto status = account->set_offline_mode(true);
    if (!status) {
        return ::testing::AssertionFailure() << status.error().message();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace commands::play::testing
