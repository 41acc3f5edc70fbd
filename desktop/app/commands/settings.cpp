// The settings plugin: read and replace the user's settings, the default games folder, and
// opening an https page in the user's browser. Its failures are plain texts.
#include "app/commands.h"

#include <utility>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/contract.h"
#include "files/data_dirs.h"
#include "files/utf8.h"
#include "net/url.h"
#include "settings/settings.h"
#include "shell/app.h"

namespace commands::settings {
namespace {

using shell::Answer;
using shell::Reply;
using shell::Request;
using tovrin_launcher_lib::state::AppState;

// Keys that only their own commands may change, after checking them: the account settings
// (sign-in addresses, offline mode) and the per-game launch options.
constexpr std::string_view guarded_keys[] = {"account", "gameOptions"};

// Browsers take far longer addresses, but the link reaches the browser as one program
// argument, which Linux caps at 128 KiB; no page links to anything near this.
constexpr std::size_t max_external_link_bytes = 64 * 1024;

std::optional<net::Url> https_url(std::string_view text) {
    auto url = net::parse_url(text);
    if (!url || url->scheme != "https" || url->host.empty()) {
        return std::nullopt;
    }
    return url;
}

// Settings carry keys this version does not know; their own writer keeps them.
Answer<::settings::Settings> settings_answer(const ::settings::Settings& record) {
    return Answer<::settings::Settings>::written(record.to_json());
}

Answer<::settings::Settings> get_settings(Request& request) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    return settings_answer((*state)->settings());
}

Answer<::settings::Settings> set_settings(Request& request,
                                          const page_contract::SettingsArgs& args) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    auto incoming = ::settings::Settings::deserialize_arg(args.settings);
    if (!incoming) {
        return Reply::text_error(fmt::format(
            "invalid args `settings` for command `set_settings`: {}", incoming.error().message()));
    }
    auto saved = (*state)->update_settings([&](::settings::Settings& current) {
        ::settings::Settings next = std::move(*incoming);
        // The file is always written as this version's; memory and the answer say the same.
        next.schemaVersion = ::settings::known_schema_version;
        for (std::string_view key : guarded_keys) {
            next.kept.erase(key);
            if (const json::Value* kept = current.kept.find(key)) {
                next.kept.insert_or_assign(key, *kept);
            }
        }
        current = std::move(next);
        return true;
    });
    if (!saved) {
        return Reply::text_error(saved.error().message());
    }
    return settings_answer(*saved);
}

Answer<std::optional<std::string>> library_dir(Request& request) {
    auto state = request.state<AppState>("AppState");
    if (!state) {
        return state.error();
    }
    if (auto configured = (*state)->settings().libraryDir) {
        return *configured;
    }
    if (auto games = data_dirs::default_games_dir()) {
        return core::utf8_lossy(games->native());
    }
    return std::nullopt;
}

Answer<void> open_external(Request& request, const page_contract::UrlArgs& args) {
    constexpr std::string_view too_long = "the link is too long to be opened";
    if (args.url.size() > max_external_link_bytes) {
        return Reply::text_error(too_long);
    }
    auto url = https_url(args.url);
    if (!url) {
        return Reply::text_error("only https links can be opened");
    }
    // The parser's form, so the desktop reads exactly the address that was checked.
    const std::string link = url->serialize();
    if (link.size() > max_external_link_bytes) {
        return Reply::text_error(too_long);
    }
    if (auto opened = request.app().host().open_uri(link); !opened) {
        return Reply::text_error(opened.error());
    }
    return shell::done;
}

}  // namespace

bool is_https_url(std::string_view text) {
    return https_url(text).has_value();
}

shell::Plugin init() {
    namespace declared = page_contract::settings;
    shell::CommandTable table;
    table.add(declared::ping, shell::ping_body("settings"))
        .add(declared::get_settings, get_settings)
        .add(declared::set_settings, set_settings)
        .add(declared::library_dir, library_dir)
        .add(declared::open_external, open_external);
    return shell::Plugin{"settings", table.handler(), nullptr, nullptr};
}

}  // namespace commands::settings
