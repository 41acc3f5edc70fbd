// tovrin-update: runs the real self-update from a shell. Commands run in order in one
// process until one fails; each answers one JSON line on standard output, and every
// update:state event and progress report goes to standard error as "NAME PAYLOAD".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/trust.h"
#include "files/data_dirs.h"
#include "ipc/command_error.h"
#include "ipc/events.h"
#include "ipc/results.h"
#include "json/codec.h"
#include "settings/settings.h"
#include "update/install.h"
#include "update/manager.h"

namespace {

// Drives one UpdateManager through the subcommands named on the command line. main checks every
// word first, then builds the manager from the data folder, the stored settings and the service
// address, and runs the words from left to right. The restart plan lives only in a local variable
// of main, so restart needs an install earlier in the same invocation. A failed step ends the run
// with code 1, a bad command line with code 2.
constexpr std::string_view usage =
    "usage: tovrin-update [--appimage PATH] COMMAND...\n"
    "commands, run in order until one fails:\n"
    "  status            the current version, install method and offered update\n"
    "  check             ask the update service (TOVRIN_LAUNCHER_API or the built-in address)\n"
    "  download          download and verify the offered update\n"
    "  install [--force] put it in place; answers the restart plan\n"
    "  restart           start the restart plan of the install and exit\n"
    "--appimage PATH takes PATH as the running AppImage instead of detecting the method.\n";

// Goes both into the agent text given to the HTTP client, as "tovrin-launcher/0.1.0", and into the
// manager's UpdateConfig.
constexpr std::string_view current_version = "0.1.0";

// Keeps events off standard output, which must hold nothing but the JSON answers for a caller that
// reads it line by line.
class StderrSink final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override {
        std::cerr << ipc::event_name(event) << ' ' << ipc::event_json(event) << std::endl;
    }
};

// The error takes the failed step's place on standard output: "status check" with a failing check
// prints two lines, the second with code and message.
int fail(const update::UpdateError& error) {
    std::cout << json::write(ipc::CommandError{std::string(error.code()), error.message()})
              << std::endl;
    return 1;
}

int usage_error(std::string_view text) {
    std::cerr << "tovrin-update: " << text << '\n' << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::optional<std::filesystem::path> appimage;
    // The option counts only as the first word; anywhere else, or without a path, it falls through
    // to the check below and is refused as an unknown command.
    if (args.size() >= 2 && args[0] == "--appimage") {
        appimage = std::filesystem::absolute(std::filesystem::path(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return usage_error("no command");
    }
    // All words are checked before any work starts, so "status dance" ends with code 2 and prints
    // no status. "--force" passes only directly after "install"; a second one in a row is refused.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto a = args[i];
        const bool known = a == "status" || a == "check" || a == "download" || a == "install" ||
                           a == "restart" || (a == "--force" && i > 0 && args[i - 1] == "install");
        if (!known) {
            return usage_error("unknown command " + std::string(a));
        }
    }

    const auto data_dir = data_dirs::app_data_dir();
    if (!data_dir) {
        return fail(update::UpdateError::Unsupported{"no folder for the launcher's data"});
    }
    const auto stored = settings::load_or_default(*data_dir / "settings.json");
    // Every stored channel other than beta is treated as stable.
    const auto channel = stored.updateChannel == settings::Channel::beta
                             ? update::LauncherChannel::beta
                             : update::LauncherChannel::stable;
    const std::string base = update::base_url();
    auto client =
        update::http::UpdateClient::create(base, "tovrin-launcher/" + std::string(current_version));
    if (!client) {
        return fail(client.error());
    }
    // The client is moved into the manager and must not be used here afterwards. With --appimage
    // given, detect_method is not called at all.
    auto manager = update::manager::UpdateManager::create(update::manager::ManagerParts{
        appimage ? update::install::InstallMethod(update::install::AppImage{*appimage})
                 : update::install::detect_method(),
        std::move(*client), *data_dir / "updates",
        trust::builtin_trusted_keys(contracts::EnvelopePurpose::LauncherUpdate),
        update::UpdateConfig{std::string(current_version), update::LauncherPlatform::linux,
                             update::LauncherArch::x64, channel},
        std::make_shared<StderrSink>(), std::make_shared<update::Activity>()});

    // Empty until an install succeeds; a later install replaces the plan of an earlier one.
    std::optional<update::install::RestartPlan> plan;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto command = args[i];
        if (command == "status") {
            std::cout << json::write(manager->update_status()) << std::endl;
        } else if (command == "check") {
            auto got = manager->check();
            if (!got) {
                return fail(got.error());
            }
            // A check that succeeds without an offer prints null and does not stop the run, so the
            // next command still starts.
            std::cout << (*got ? json::write(**got) : std::string("null")) << std::endl;
        } else if (command == "download") {
            auto got = manager->download([](std::uint64_t done, std::uint64_t total) {
                std::cerr << ipc::update_progress_event << ' '
                          << json::write(ipc::UpdateProgress{done, total}) << std::endl;
            });
            if (!got) {
                return fail(got.error());
            }
            std::cout << json::write(*got) << std::endl;
        } else if (command == "install") {
            // Looks one word ahead and steps over the flag: in "install --force restart" i goes
            // from 0 to 1 here, and the loop then moves on to restart at 2.
            const bool force = i + 1 < args.size() && args[i + 1] == "--force";
            i += force ? 1 : 0;
            auto got = manager->prepare_install(force);
            if (!got) {
                return fail(got.error());
            }
            plan = *got;
            std::cout << json::write(*plan) << std::endl;
        } else if (command == "restart") {
            // The word check does not look at order, so "restart install" gets this far and fails
            // here.
            if (!plan) {
                return fail(update::UpdateError::NothingToInstall{});
            }
            if (auto spawned = update::install::spawn_detached(*plan); !spawned) {
                return fail(update::UpdateError::io(spawned.error()));
            }
            // Leaves at once without a JSON line; words after restart were checked but are not
            // run.
            return 0;
        }
    }
    return 0;
}
