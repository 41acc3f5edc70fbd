// tovrin-play: runs the play service's cloud saves from a shell. Reads one command per line,
// runs each as its own task, and prints one JSON line per event and per answer:
//   {"event": NAME, "payload": {...}}
//   {"answer": LINE, "ok": VALUE} or {"answer": LINE, "error": {"code", "message"}}
// usage: tovrin-play --data DIR --server URL --token TOKEN [--device-name NAME] [--offline]
// Commands: rules SLUG, sync SLUG, push SLUG, status SLUG, backups SLUG, restore SLUG ID,
// resolve SLUG keep_local|keep_cloud|keep_both, offline on|off. Save roots follow HOME.
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contracts/encoding.h"
#include "ipc/command_error.h"
#include "json/json.h"
#include "play/direct_access.h"
#include "play/play_service.h"
#include "play/saves_commands.h"
#include "saves/sync.h"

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

core::CoreError usage(std::string_view why) {
    return core::CoreError{"usage", std::string(why)};
}

core::CoreError no_such_game() {
    return core::CoreError{"not-found", "There is no such game."};
}

struct Tool {
    std::shared_ptr<play::DirectAccess> access;
    std::shared_ptr<play::PlayService> service;
};

std::expected<ipc::SyncOutcome, core::CoreError> run_sync(const Tool& tool, std::string_view slug,
                                                          state::SyncPhase phase) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    const auto client = tool.access->online_api();
    const auto& saves = tool.service->saves();
    auto result = phase == state::SyncPhase::before_launch
                      ? saves::sync::sync(saves, client.get(), slug)
                      : saves::sync::push(saves, client.get(), slug);
    play::emit_saves(*tool.service, slug, phase, result);
    return result;
}

void run_command(const Tool& tool, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    const std::string command = words.empty() ? std::string() : words[0];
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
        saves::sync::record_rules(tool.service->saves(), slug, detail->data.cloudSaves, platform);
        return answer(line,
                      std::expected<api::CloudSaves, core::CoreError>(detail->data.cloudSaves));
    }
    if (command == "sync" && arity(1)) {
        return answer(line, run_sync(tool, slug, state::SyncPhase::before_launch));
    }
    if (command == "push" && arity(1)) {
        return answer(line, run_sync(tool, slug, state::SyncPhase::after_exit));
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

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> data;
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::string device_name = host_name();
    bool offline = false;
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
        } else {
            return fail(
                "usage: tovrin-play --data DIR --server URL --token TOKEN "
                "[--device-name NAME] [--offline]");
        }
    }
    if (!data || !server || !token) {
        return fail("--data, --server and --token are needed");
    }
    api::ApiConfig config;
    config.base_url = *server;
    auto client = api::ApiClient::create(config, std::make_shared<play::FixedTokens>(*token));
    if (!client) {
        return fail(client.error().message());
    }
    Tool tool;
    tool.access = std::make_shared<play::DirectAccess>(*client, "tovrin-play");
    tool.access->set_offline(offline);
    tool.service = play::PlayService::create(
        *data, tool.access, std::make_shared<PrintedEvents>(), auth::clock::system_clock(),
        play::PlayServiceConfig{device_name, saves::roots::documents_dir()});

    std::vector<std::jthread> tasks;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        tasks.emplace_back([&tool, line] { run_command(tool, line); });
    }
    tasks.clear();  // waits for every command
    return 0;
}
