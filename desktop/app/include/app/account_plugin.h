// The account plugin: sign-in and sign-out through the browser, the account status and offline
// mode, the server pages with the offline cache, and claiming games, all over the one account
// service of the AccountCell. Every command but `ping` runs as a task; failures are answered
// as CommandError {code, message}.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "offline/account_options.h"
#include "shell/app.h"
#include "shell/plugin.h"

namespace commands::account {

// The plugin whose AccountCell assembles the account service from `options`; `init()` is this
// with the product's options. Tests inject clocks, timers and token stores here.
shell::Plugin init(offline::AccountOptions options);

// The browser opener of the sign-in: an https address with a host is handed, unchanged, to
// the shell's opener; anything else is "only https links can be opened". The error is a text.
std::expected<void, std::string> open_sign_in_page(shell::App& app, std::string_view url);

}  // namespace commands::account
