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
#include "common/core_error.h"
#include "offline/account.h"
#include "shell/app.h"

namespace commands::account {
namespace {

using shell::Reply;
using shell::Request;
using tovrin_launcher_lib::state::AppState;
using Service = std::shared_ptr<offline::OfflineAccount>;

Reply failure(const core::CoreError& error) {
    // Whether the failure was transient is the service's business, not the page's.
    return Reply::command_error(error);
}

template <class T>
Reply answer(const std::expected<T, core::CoreError>& result) {
    if (!result) {
        return failure(result.error());
    }
    return Reply::value(*result);
}

Reply answer(const std::expected<void, core::CoreError>& result) {
    if (!result) {
        return failure(result.error());
    }
    return Reply::null();
}

// The account service for this command, started on first use.
std::expected<Service, Reply> service(const Request& request) {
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
Reply with_service(const Request& request, Body&& body) {
    auto account = service(request);
    if (!account) {
        return std::move(account.error());
    }
    return body(**account);
}

// The body of a command without arguments whose answer is `call`'s result.
template <class Call>
shell::CommandTable::Body plain(Call call) {
    return [call](Request& request) {
        return with_service(
            request, [&](const offline::OfflineAccount& account) { return answer(call(account)); });
    };
}

Reply sign_in(Request& request) {
    return with_service(request, [&](const offline::OfflineAccount& account) {
        shell::App& app = request.app();
        return answer(
            account.sign_in([&app](std::string_view url) { return open_sign_in_page(app, url); }));
    });
}

// The body of a command with one required argument `key` of type T, handed to `call`.
template <class T, class Call>
shell::CommandTable::Body with_arg(std::string_view key, Call call) {
    return [key, call](Request& request) {
        auto value = request.arg<T>(key);
        if (!value) {
            return std::move(value.error());
        }
        return with_service(request, [&](const offline::OfflineAccount& account) {
            return answer(call(account, *value));
        });
    };
}

Reply store_games(Request& request) {
    auto cursor = request.optional_arg<std::string>("cursor");
    if (!cursor) {
        return std::move(cursor.error());
    }
    return with_service(request, [&](const offline::OfflineAccount& account) {
        // The text itself: served offline, the page's images are written into it once.
        auto text = account.store_games_text(*cursor);
        if (!text) {
            return failure(text.error());
        }
        return Reply{true, std::move(*text)};
    });
}

Reply news(Request& request) {
    auto slug = request.arg<std::string>("slug");
    if (!slug) {
        return std::move(slug.error());
    }
    auto cursor = request.optional_arg<std::string>("cursor");
    if (!cursor) {
        return std::move(cursor.error());
    }
    return with_service(request, [&](const offline::OfflineAccount& account) {
        return answer(account.news_page(*slug, *cursor));
    });
}

}  // namespace

std::expected<void, std::string> open_sign_in_page(shell::App& app, std::string_view url) {
    if (!settings::is_https_url(url)) {
        return std::unexpected("only https links can be opened");
    }
    return app.host().open_uri(std::string(url));
}

shell::Plugin init(offline::AccountOptions options) {
    using shell::Mode;
    shell::CommandTable table;
    table.add("ping", Mode::at_once, shell::ping_body("account"))
        .add("sign_in", Mode::waiting, sign_in)
        .add("cancel_sign_in", Mode::waiting, plain([](const offline::OfflineAccount& account) {
                 account.auth().cancel_sign_in();
                 return std::expected<void, core::CoreError>();
             }))
        .add("sign_out", Mode::waiting,
             plain([](const offline::OfflineAccount& account) { return account.sign_out(); }))
        .add("status", Mode::waiting, plain([](const offline::OfflineAccount& account) {
                 return std::expected<ipc::AccountStatus, core::CoreError>(account.status());
             }))
        .add("set_offline_mode", Mode::waiting,
             with_arg<bool>("on", [](const offline::OfflineAccount& account,
                                     bool on) { return account.set_offline_mode(on); }))
        .add("me", Mode::waiting,
             plain([](const offline::OfflineAccount& account) { return account.me(); }))
        .add("store_games", Mode::waiting, store_games)
        .add("game", Mode::waiting,
             with_arg<std::string>("slug",
                                   [](const offline::OfflineAccount& account,
                                      const std::string& slug) { return account.game(slug); }))
        .add("news", Mode::waiting, news)
        .add("library", Mode::waiting,
             plain([](const offline::OfflineAccount& account) { return account.library(); }))
        .add("claim", Mode::waiting,
             with_arg<std::string>(
                 "slug", [](const offline::OfflineAccount& account, const std::string& slug) {
                     return account.claim(slug);
                 }));
    auto setup = [options =
                      std::move(options)](shell::App& app) -> std::expected<void, std::string> {
        offline::AccountOptions started = options;
        // The exit ends the service's waits: requests, a waiting sign-in, a revocation.
        started.stop = app.stop_token();
        app.manage(std::make_shared<AccountCell>(std::move(started)));
        return {};
    };
    return shell::Plugin{"account", table.handler(), std::move(setup), nullptr};
}

shell::Plugin init() {
    return init(offline::AccountOptions{});
}

}  // namespace commands::account
