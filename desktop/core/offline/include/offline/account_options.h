// AccountOptions: what the account service is started with besides the data folder, apart from
// the service itself, so that the start-up and the plugins that only pass the options on do not
// compile the service's clients and records.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

namespace auth::clock {
class Timer;
}  // namespace auth::clock
namespace auth::store {
class TokenStore;
}  // namespace auth::store
namespace core {
class Clock;
class Executor;
}  // namespace core
namespace net {
class Sleeper;
}  // namespace net
namespace settings {
struct Settings;
class SettingsFileError;
class SettingsStore;
}  // namespace settings

namespace offline {

// Copy, change, save and replace the settings under their lock, then push "settings:changed"
// when the file was written; the record as saved.
using SettingsUpdate = std::function<std::expected<settings::Settings, settings::SettingsFileError>(
    const std::function<bool(settings::Settings&)>& change)>;

// What the start-up takes from outside besides the data folder; every field has the
// product's value when left empty. Tests and tools inject clocks, sleepers and stores here.
struct AccountOptions {
    std::shared_ptr<const core::Clock> clock;  // the system clock
    std::shared_ptr<net::Sleeper> sleeper;     // the API client's retry waits
    // The settings of the data folder as the application holds them; else one is made from
    // settings.json.
    std::shared_ptr<settings::SettingsStore> settings;
    // The token store; else the keychain when it works, the encrypted file otherwise.
    std::function<std::shared_ptr<auth::store::TokenStore>(const std::filesystem::path&)>
        token_store;
    // Where image prefetches run; else a small pool of the service's own.
    std::shared_ptr<core::Executor> executor;
    // Bounds sign-out's revocation; else the steady clock.
    std::shared_ptr<const auth::clock::Timer> revoke_timer;
    // The application's one settings update (save under the settings lock, then announce the
    // change); else the service saves through `settings` and announces it itself.
    SettingsUpdate update_settings;
    // Requested at exit: every request to the server and the identity provider, and a waiting
    // sign-in, end at once.
    std::stop_token stop;
};

}  // namespace offline
