// tovrin-play: runs the play service from a shell. Reads one command per line, runs each as
// its own task, and prints one JSON line per event and per answer:
//   {"event": NAME, "payload": {...}}
//   {"answer": LINE, "ok": VALUE} or {"answer": LINE, "error": {"code", "message"}}
// usage: tovrin-play --data DIR --server URL --token TOKEN [--device-name NAME] [--offline]
//                    [--poll-ms N] [--heartbeat-ms N] [--retry-ms N]
//        tovrin-play install-fixture DIR --slug S --game-id ID --exe REL [--arg A]...
//                    [--working-dir REL] [--channel C]
// Commands: rules SLUG, sync SLUG, push SLUG, status SLUG, backups SLUG, restore SLUG ID,
// resolve SLUG keep_local|keep_cloud|keep_both, offline on|off, launch SLUG INSTALL_DIR
// (options from the data folder's settings.json), running, force-stop SLUG true|false,
// playtime SLUG, wait SLUG (until the game is out of the map and its after-exit work ended),
// recover (null once the recorded sessions are taken up and the first retry pass ended),
// quit (stops the watchers; games keep running). Save roots follow HOME; the cloud-save records
// are the token's account's, as the server's profile names it at the start (unknown offline,
// and then records are taken as they stand). The data folder's settings.json is read whenever
// its options are asked for, as the launcher's settings answer at that moment: each launch takes
// its options from it, and the retry passes and the pushes after exit pass over a game that
// ticks "Don't sync cloud saves" there (the sync and push commands act as asked). Offline mode
// is on from the start with --offline or with offline mode on in that file then (as the
// launcher's account service takes it), and nothing is sent to the server until `offline off`.
// The start-up recovery runs from the start; at the end of input the tool waits for every
// command and for the recovery's first pass.
#include <unistd.h>

#include <charconv>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account_access/direct_access.h"
#include "api/fixed_token.h"
#include "contracts/encoding.h"
#include "ipc/command_error.h"
#include "json/json.h"
#include "offline/account.h"
#include "play/after_exit.h"
#include "play/launch.h"
#include "play/options.h"
#include "play/play_service.h"
#include "play/recovery.h"
#include "play/saves_commands.h"
#include "play_testing/install_fixture.h"
#include "saves/sync.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace {

constexpr std::string_view platform = "linux-x64";

std::mutex output_mutex;

void print_line(const std::string& line) {
    const std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

class PrintedEvents final : public play::PlayEvents {
  public:
    void emit(const ipc::PlayEvent& event) override {
        print_line(R"({"event":)" + json::write(std::string(ipc::play_event_name(event))) +
                   R"(,"payload":)" + ipc::play_event_json(event) + "}");
    }
};

void refuse(const std::string& line, const core::CoreError& error) {
    print_line(R"({"answer":)" + json::write(line) + R"(,"error":)" +
               json::write(ipc::CommandError{error.code(), error.message()}) + "}");
}

template <class T>
void answer(const std::string& line, const std::expected<T, core::CoreError>& result) {
    if (!result) {
        return refuse(line, result.error());
    }
    print_line(R"({"answer":)" + json::write(line) + R"(,"ok":)" + json::write(*result) + "}");
}

template <class T>
void answer_value(const std::string& line, const T& value) {
    answer(line, std::expected<T, core::CoreError>(value));
}

void answer_null(const std::string& line) {
    print_line(R"({"answer":)" + json::write(line) + R"(,"ok":null})");
}

core::CoreError usage(std::string_view why) {
    return core::CoreError{"usage", std::string(why)};
}

core::CoreError no_such_game() {
    return core::CoreError{"not-found", "There is no such game."};
}

struct Tool {
    std::shared_ptr<play::DirectAccess> access;
    std::shared_ptr<play::PlayService> service;
    std::shared_future<void> recovered;  // the recovery's first pass
};

std::expected<ipc::SyncOutcome, core::CoreError> run_sync(const Tool& tool, std::string_view slug,
                                                          ipc::SyncPhase phase) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    const auto client = tool.access->online_api();
    const auto account = tool.access->account_id();
    const auto& saves = tool.service->saves();
    auto result =
        phase == ipc::SyncPhase::before_launch
            ? saves::sync::sync(saves, client.get(), slug, account)
            : saves::sync::push(saves, client.get(), slug, saves::sync::GameRuns::no, account);
    play::emit_saves(*tool.service, slug, phase, result, account);
    return result;
}

// The play commands: launch, running games, stop, play time, waits.
bool run_play_command(const Tool& tool, const std::string& line,
                      const std::vector<std::string>& words) {
    const std::string& command = words[0];
    const auto arity = [&](std::size_t n) { return words.size() == n + 1; };
    const std::string slug = words.size() > 1 ? words[1] : std::string();
    if (command == "launch" && arity(2)) {
        answer(line, play::launch(tool.service, slug, words[2],
                                  play::options::get(tool.service->settings().snapshot(), slug)));
    } else if (command == "running" && arity(0)) {
        answer_value(line, play::running(*tool.service));
    } else if (command == "force-stop" && arity(2) && (words[2] == "true" || words[2] == "false")) {
        const auto stopped = play::force_stop(*tool.service, slug, words[2] == "true");
        stopped ? answer_null(line) : refuse(line, stopped.error());
    } else if (command == "playtime" && arity(1)) {
        answer_value(line, play::playtime(*tool.service, slug));
    } else if (command == "wait" && arity(1)) {
        while (!tool.service->wait_idle(slug,
                                        std::chrono::steady_clock::now() + std::chrono::hours(1))) {
        }
        answer_null(line);
    } else if (command == "recover" && arity(0)) {
        tool.recovered.wait();
        answer_null(line);
    } else if (command == "quit" && arity(0)) {
        (void)play::shutdown(*tool.service);  // the tool's end says what is still refused
        answer_null(line);
    } else {
        return false;
    }
    return true;
}

void run_command(const Tool& tool, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    if (words.empty() || run_play_command(tool, line, words)) {
        return;
    }
    const std::string command = words[0];
    const auto arity = [&](std::size_t n) { return words.size() == n + 1; };
    const std::string slug = words.size() > 1 ? words[1] : std::string();

    if (command == "rules" && arity(1)) {
        if (!encoding::is_valid_slug(slug)) {
            return refuse(line, no_such_game());
        }
        const auto detail = tool.access->game_detail(slug);
        if (!detail) {
            return refuse(line, detail.error());
        }
        if (auto recorded = saves::sync::record_rules(tool.service->saves(), slug,
                                                      detail->data.cloudSaves, platform);
            !recorded) {
            return refuse(line, recorded.error());
        }
        return answer(line,
                      std::expected<api::CloudSaves, core::CoreError>(detail->data.cloudSaves));
    }
    if (command == "sync" && arity(1)) {
        return answer(line, run_sync(tool, slug, ipc::SyncPhase::before_launch));
    }
    if (command == "push" && arity(1)) {
        return answer(line, run_sync(tool, slug, ipc::SyncPhase::after_exit));
    }
    if (command == "status" && arity(1)) {
        return answer(line, saves::status_for(*tool.service, slug));
    }
    if (command == "backups" && arity(1)) {
        return answer(line, saves::backups_for(*tool.service, slug));
    }
    if (command == "restore" && arity(2)) {
        return answer(line, saves::restore_backup(*tool.service, slug, words[2]));
    }
    if (command == "resolve" && arity(2)) {
        const auto choice = json::enum_variant<saves::sync::ConflictResolution>(words[2]);
        if (!choice) {
            return refuse(line, usage(choice.error()));
        }
        return answer(line, saves::resolve_conflict(*tool.service, slug, *choice));
    }
    if (command == "offline" && arity(1) && (words[1] == "on" || words[1] == "off")) {
        tool.access->set_offline(words[1] == "on");
        return answer(line, std::expected<bool, core::CoreError>(words[1] == "on"));
    }
    refuse(line, usage("unknown command or wrong arguments"));
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "this computer";
    }
    return name;
}

int fail(std::string_view why) {
    std::cerr << "tovrin-play: " << why << "\n";
    return 2;
}

std::optional<std::chrono::milliseconds> milliseconds(std::string_view text) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(n);
}

int install_fixture(int argc, char** argv) {
    if (argc < 3) {
        return fail("install-fixture takes a DIR");
    }
    const std::filesystem::path dir = argv[2];
    play::fixture::InstallSpec spec;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            return fail("option " + std::string(arg) + " needs a value");
        }
        const std::string value = argv[++i];
        if (arg == "--slug") {
            spec.slug = value;
        } else if (arg == "--game-id") {
            spec.gameId = value;
        } else if (arg == "--exe") {
            spec.exe = value;
        } else if (arg == "--arg") {
            spec.args.push_back(value);
        } else if (arg == "--working-dir") {
            spec.workingDir = value;
        } else if (arg == "--channel") {
            const auto channel = json::enum_variant<contracts::GameChannel>(value);
            if (!channel) {
                return fail(channel.error());
            }
            spec.channel = *channel;
        } else {
            return fail("unknown option " + std::string(arg));
        }
    }
    if (spec.slug.empty() || spec.gameId.empty() || spec.exe.empty()) {
        return fail("install-fixture needs --slug, --game-id and --exe");
    }
    if (auto installed = play::fixture::install_folder(dir, spec); !installed) {
        return fail(installed.error());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "install-fixture") {
        return install_fixture(argc, argv);
    }
    std::optional<std::string> data;
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::string device_name = host_name();
    bool offline = false;
    play::PlayServiceConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--data" && has_value) {
            data = argv[++i];
        } else if (arg == "--server" && has_value) {
            server = argv[++i];
        } else if (arg == "--token" && has_value) {
            token = argv[++i];
        } else if (arg == "--device-name" && has_value) {
            device_name = argv[++i];
        } else if (arg == "--offline") {
            offline = true;
        } else if ((arg == "--poll-ms" || arg == "--heartbeat-ms" || arg == "--retry-ms") &&
                   has_value) {
            const auto period = milliseconds(argv[++i]);
            if (!period) {
                return fail(std::string(arg) + " takes a positive number");
            }
            (arg == "--poll-ms"        ? config.pollInterval
             : arg == "--heartbeat-ms" ? config.heartbeatInterval
                                       : config.retryInterval) = *period;
        } else {
            return fail(
                "usage: tovrin-play --data DIR --server URL --token TOKEN [--device-name NAME] "
                "[--offline] [--poll-ms N] [--heartbeat-ms N] [--retry-ms N]");
        }
    }
    if (!data || !server || !token) {
        return fail("--data, --server and --token are needed");
    }
    api::ApiConfig api_config;
    api_config.base_url = *server;
    auto client = api::ApiClient::create(api_config, std::make_shared<api::FixedToken>(*token));
    if (!client) {
        return fail(client.error().message());
    }
    // The data folder's settings, as the launcher holds them: the launches' options, "Don't sync
    // cloud saves" for the pushes no launch asks for, and offline mode.
    const auto settings_store =
        settings::SettingsStore::following_file(std::filesystem::path(*data) / "settings.json");
    offline = offline || offline::account::load_settings(settings_store->snapshot()).offlineMode;
    Tool tool;
    // The syncs keep each account's records apart: the token's account, as the server names it
    // (unknown when it can't be asked).
    std::optional<std::string> account;
    if (!offline) {
        if (auto me = (*client)->me()) {
            account = std::move(me->sub);
        }
    }
    tool.access = std::make_shared<play::DirectAccess>(*client, "tovrin-play", std::move(account));
    tool.access->set_offline(offline);
    config.deviceName = device_name;
    config.dirs = saves::roots::documents_dir();
    tool.service = play::PlayService::create(*data, tool.access, std::make_shared<PrintedEvents>(),
                                             auth::clock::system_clock(), settings_store, config);
    std::promise<void> first_pass;
    tool.recovered = first_pass.get_future().share();
    std::jthread recovery =
        play::start_recovery(tool.service, [&first_pass] { first_pass.set_value(); });

    std::vector<std::jthread> tasks;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        tasks.emplace_back([&tool, line] { run_command(tool, line); });
    }
    tasks.clear();  // waits for every command
    tool.recovered.wait();
    // Games keep running; a later start takes them up. What the disk still refuses is lost now.
    const auto refused = play::shutdown(*tool.service);
    for (const auto& error : refused) {
        std::cerr << json::write(ipc::CommandError{error.code(), error.message()}) << std::endl;
    }
    return refused.empty() ? 0 : 1;
}
