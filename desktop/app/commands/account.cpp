// The account plugin's commands: each decodes its arguments, takes the account service from
// the AccountCell (starting it on first use) and answers the service's record, or its failure
// as a CommandError. The rules themselves (offline mode, the online gate, the page cache,
// sign-in and sign-out) are the account service's.
#include <memory>
#include <optional>
#include <utility>

#include "app/account_cell.h"
#include "app/account_plugin.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/contract.h"
#include "common/core_error.h"
#include "offline/account.h"
#include "shell/app.h"

namespace commands::account {
namespace {

using shell::Answer;
using shell::Failure;
using shell::Reply;
using shell::Request;
using tovrin_launcher_lib::state::AppState;
using Service = std::shared_ptr<offline::OfflineAccount>;

Failure failure(const core::CoreError& error) {
    // Whether the failure was transient is the service's business, not the page's.
    return Reply::command_error(error);
}

// The account service for this command, started on first use.
std::expected<Service, Failure> service(const Request& request) {
    auto cell = request.state<AccountCell>("AccountCell");
    if (!cell) {
        return std::unexpected(std::move(cell.error()));
    }
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    auto started = (*cell)->get(**state);
    if (!started) {
        return std::unexpected(Reply::command_error(started.error()));
    }
    return std::move(*started);
}

// Runs `body` on the account service, or answers why there is none.
template <class Body>
auto with_service(const Request& request, Body&& body)
    -> decltype(body(std::declval<const offline::OfflineAccount&>())) {
    auto account = service(request);
    if (!account) {
        return std::move(account.error());
    }
    return body(**account);
}

// The body of a command whose answer is `call`'s result on the account service.
template <class Call>
auto on_service(Call call) {
    return [call](Request& request, const auto& args) {
        return with_service(request, [&](const offline::OfflineAccount& account) {
            return shell::answer_of(call(account, args));
        });
    };
}

Answer<api::Person> sign_in(Request& request, const shell::NoArgs&) {
    return with_service(request, [&](const offline::OfflineAccount& account) {
        shell::App& app = request.app();
        return shell::answer_of(
            account.sign_in([&app](std::string_view url) { return open_sign_in_page(app, url); }));
    });
}

Answer<ipc::Cached<api::Page<api::GameSummary>>> store_games(
    Request& request, const page_contract::CursorArgs& args) {
    using StorePage = ipc::Cached<api::Page<api::GameSummary>>;
    return with_service(request, [&](const offline::OfflineAccount& account) -> Answer<StorePage> {
        // The text itself: served offline, the page's images are written into it once.
        auto text = account.store_games_text(args.cursor);
        if (!text) {
            return failure(text.error());
        }
        return Answer<StorePage>::written(std::move(*text));
    });
}

// At exit: a refreshed session the full disk did not take gets its last chance to be stored;
// with nobody to tell, a refusal leaves the next start with the spent one.
void on_event(shell::App& app, shell::RunEvent event) {
    if (event != shell::RunEvent::exit) {
        return;
    }
    if (auto cell = app.state<AccountCell>()) {
        if (auto started = cell->started()) {
            (void)started->store_held_session();
        }
    }
}

}  // namespace

std::expected<void, std::string> open_sign_in_page(shell::App& app, std::string_view url) {
    if (!settings::is_https_url(url)) {
        return std::unexpected("only https links can be opened");
    }
    return app.host().open_uri(std::string(url));
}

shell::Plugin init(offline::AccountOptions options) {
    namespace declared = page_contract::account;
    using offline::OfflineAccount;
    using page_contract::SlugArgs;
    using shell::NoArgs;
    shell::CommandTable table;
    table.add(declared::ping, shell::ping_body("account"))
        .add(declared::sign_in, sign_in)
        .add(declared::cancel_sign_in, on_service([](const OfflineAccount& account, NoArgs) {
                 account.auth().cancel_sign_in();
                 return std::expected<void, core::CoreError>();
             }))
        .add(declared::sign_out,
             on_service([](const OfflineAccount& account, NoArgs) { return account.sign_out(); }))
        .add(declared::status,
             on_service([](const OfflineAccount& account, const page_contract::StatusArgs& a) {
                 if (a.askServer.value_or(false)) {
                     account.ask_server();
                 }
                 return std::expected<ipc::AccountStatus, core::CoreError>(account.status());
             }))
        .add(declared::set_offline_mode,
             on_service([](const OfflineAccount& account, const page_contract::OfflineModeArgs& a) {
                 return account.set_offline_mode(a.on);
             }))
        .add(declared::me,
             on_service([](const OfflineAccount& account, NoArgs) { return account.me(); }))
        .add(declared::store_games, store_games)
        .add(declared::game, on_service([](const OfflineAccount& account, const SlugArgs& a) {
                 return account.game(a.slug);
             }))
        .add(declared::news,
             on_service([](const OfflineAccount& account, const page_contract::NewsPageArgs& a) {
                 return account.news_page(a.slug, a.cursor);
             }))
        .add(declared::library,
             on_service([](const OfflineAccount& account, NoArgs) { return account.library(); }))
        .add(declared::claim, on_service([](const OfflineAccount& account, const SlugArgs& a) {
                 return account.claim(a.slug);
             }));
    auto setup = [options =
                      std::move(options)](shell::App& app) -> std::expected<void, std::string> {
        offline::AccountOptions started = options;
        // The exit ends the service's waits: requests, a waiting sign-in, a revocation.
        started.stop = app.stop_token();
        app.manage(std::make_shared<AccountCell>(std::move(started)));
        return {};
    };
    return shell::Plugin{"account", table.handler(), std::move(setup), on_event};
}

shell::Plugin init() {
    return init(offline::AccountOptions{});
}

}  // namespace commands::account
