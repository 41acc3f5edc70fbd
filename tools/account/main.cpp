// tovrin-account: signs in, signs out and tells who is signed in, on the environment's data
// folder and its settings.json, with the launcher's own sign-in service. A developer tool.
//
//   tovrin-account sign-in [--browser PROGRAM]   the Person, or {code, message}
//   tovrin-account sign-out                      null
//   tovrin-account whoami                        {"signedIn", "person", "tokenStore"}
//   tovrin-account                               one command per input line
//
// Every answer is one JSON line on standard output (exit 1 after a failure); events go to
// standard error as "NAME PAYLOAD". The browser gets the address as its only argument; no
// shell is involved.
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "auth/auth.h"
#include "files/data_dirs.h"
#include "json/json.h"
#include "net/url.h"
#include "offline/device.h"
#include "settings/account_settings.h"
#include "settings/settings.h"

extern char** environ;

namespace {

struct Failure {
    std::string code;
    std::string message;
};

std::string failure_line(const Failure& f) {
    return fmt::format(R"({{"code":{},"message":{}}})", json::write_value(json::Value(f.code)),
                       json::write_value(json::Value(f.message)));
}

std::string_view store_kind_text(auth::store::TokenStoreKind kind) {
    switch (kind) {
        case auth::store::TokenStoreKind::keychain:
            return "keychain";
        case auth::store::TokenStoreKind::encrypted_file:
            return "encrypted-file";
        case auth::store::TokenStoreKind::memory:
            return "memory";
    }
    return "memory";
}

void emit(std::string_view name, std::string_view payload) {
    std::cerr << name << ' ' << payload << std::endl;
}

void emit_state(const std::optional<auth::Person>& person) {
    const std::string name = person && person->name ? json::write_value(json::Value(*person->name))
                                                    : std::string("null");
    emit("account:state",
         fmt::format(R"({{"signedIn":{},"name":{}}})", person ? "true" : "false", name));
}

// The sign-in service as the account start-up builds it from the data folder.
std::expected<std::shared_ptr<auth::Auth>, Failure> start(const std::filesystem::path& data) {
    const auto loaded = settings::load_or_default(data / "settings.json");
    settings::AccountSettings account;
    if (const json::Value* kept = loaded.kept.find("account")) {
        if (auto read = settings::AccountSettings::deserialize_from_value(*kept)) {
            account = std::move(*read);
        }
    }
    const std::string api_base(auth::trim_trailing_slashes(account.apiUrl));
    auth::AuthConfig config;
    config.issuer = account.issuer;
    config.client_id = account.clientId;
    config.scopes = account.scopes;
    config.desktop_config_url = api_base + "/auth/desktop";

    auto store = auth::store::pick_store(auth::store::EncryptedFileStore::for_folder(data));
    if (auto id = offline::device_id(data); !id) {
        return std::unexpected(
            Failure{"device-id", "Couldn't save this computer's id: " + id.error().message()});
    }
    std::optional<auth::Session> session;
    if (auto text = store->load(); text && *text) {
        if (auto parsed = auth::Session::deserialize(**text)) {
            session = std::move(*parsed);
        }
    }
    auto http = api::build_plain_client(std::chrono::seconds(20), false);
    if (!http) {
        return std::unexpected(Failure{"network", http.error().message()});
    }
    return std::make_shared<auth::Auth>(auth::AuthParts{
        std::move(config), std::move(*http), std::move(store), nullptr, std::move(session), data});
}

// Hands the address to PROGRAM as its only argument.
auth::BrowserOpener opener(std::string program) {
    return
        [program = std::move(program)](std::string_view url) -> std::expected<void, std::string> {
            auto parsed = net::parse_url(url);
            if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
                return std::unexpected("only https links can be opened");
            }
            const std::string address(url);
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()),
                            nullptr};
            pid_t pid = -1;
            if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
                return std::unexpected(fmt::format("{} could not be started", program));
            }
            // Reaped when the next command runs or the tool ends.
            return {};
        };
}

void reap_browsers() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// One command; the answer line and whether it succeeded.
std::pair<std::string, bool> run(auth::Auth& service, const std::vector<std::string>& words) {
    reap_browsers();
    const std::string command = words.empty() ? "" : words[0];
    if (command == "sign-in") {
        std::string browser = "xdg-open";
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "--browser" && i + 1 < words.size()) {
                browser = words[++i];
            } else {
                return {failure_line({"usage", "sign-in takes only --browser PROGRAM"}), false};
            }
        }
        auto person = service.sign_in(opener(browser));
        if (!person) {
            return {failure_line({person.error().code(), person.error().message()}), false};
        }
        emit_state(*person);
        return {json::write(*person), true};
    }
    if (command == "sign-out" && words.size() == 1) {
        auto done = service.sign_out();
        emit_state(std::nullopt);
        if (!done) {
            return {failure_line({done.error().code(), done.error().message()}), false};
        }
        return {"null", true};
    }
    if (command == "whoami" && words.size() == 1) {
        auto person = service.current_session();
        return {fmt::format(R"({{"signedIn":{},"person":{},"tokenStore":"{}"}})",
                            person ? "true" : "false", person ? json::write(*person) : "null",
                            store_kind_text(service.token_store_kind())),
                true};
    }
    return {failure_line({"usage", "Commands: sign-in [--browser PROGRAM], sign-out, whoami."}),
            false};
}

}  // namespace

int main(int argc, char** argv) {
    auto data = data_dirs::app_data_dir();
    if (!data) {
        std::cout << failure_line({"data-dir", "There is no data folder: HOME is not set."})
                  << std::endl;
        return 1;
    }
    auto service = start(*data);
    if (!service) {
        std::cout << failure_line(service.error()) << std::endl;
        return 1;
    }
    if (argc > 1) {
        auto [line, ok] = run(**service, std::vector<std::string>(argv + 1, argv + argc));
        std::cout << line << std::endl;
        reap_browsers();
        return ok ? 0 : 1;
    }
    bool all_ok = true;
    for (std::string input; std::getline(std::cin, input);) {
        std::istringstream split(input);
        std::vector<std::string> words;
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
        if (words.empty()) {
            continue;
        }
        auto [line, ok] = run(**service, words);
        std::cout << line << std::endl;
        all_ok = all_ok && ok;
    }
    reap_browsers();
    return all_ok ? 0 : 1;
}
