// For tests: the reference server as a child process on a temporary data folder, its CA
// trusted through SSL_CERT_FILE, with a catalogue the test gives, and API clients for its
// fixed test accounts.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "json/json.h"
#include "net/http_client.h"
#include "play/direct_access.h"
#include "testing/recording_sleeper.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace saves::testing {

class RefServer {
  public:
    // Starts the server on `data` after writing `catalogue` there; `ok()` tells whether it came up.
    RefServer(const std::filesystem::path& data, std::string_view catalogue) {
        std::filesystem::create_directories(data);
        core::testing::write_file(data / "catalogue.json", catalogue);
        const char* source = std::getenv("TOVRIN_SOURCE_DIR");
        const std::string script = std::string(source ? source : ".") + "/tools/refserver";
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string data_text = data.string();
        const char* argv[] = {"node",   script.c_str(),    "--port", "0",
                              "--data", data_text.c_str(), nullptr};
        const int spawned =
            posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ::close(out[0]);
        auto ready = json::parse(line);
        const json::Value* base = ready && ready->is_object() ? ready->find("baseUrl") : nullptr;
        const json::Value* ca = ready && ready->is_object() ? ready->find("caFile") : nullptr;
        if (base == nullptr || ca == nullptr) {
            return;
        }
        base_url_ = std::string(base->as_string());
        ::setenv("SSL_CERT_FILE", std::string(ca->as_string()).c_str(), 1);
        auto http = net::HttpClient::build({});
        if (http) {
            control_ = std::make_unique<net::HttpClient>(std::move(*http));
        }
    }
    ~RefServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    RefServer(const RefServer&) = delete;
    RefServer& operator=(const RefServer&) = delete;

    bool ok() const { return control_ != nullptr; }
    const std::string& base_url() const { return base_url_; }

    // A request to the control endpoint; gives the answer's body ("" when none came).
    std::string control(net::Method method, std::string_view route, std::string body = "{}") {
        net::HttpRequest request{method,
                                 base_url_ + "/__control" + std::string(route),
                                 {{"content-type", "application/json"}},
                                 std::move(body)};
        auto answer = control_->send(request);
        return answer ? answer->body : std::string();
    }

    std::shared_ptr<api::ApiClient> client(std::string_view token) const {
        api::ApiConfig config;
        config.base_url = base_url_;
        auto client =
            api::ApiClient::create(config, std::make_shared<play::FixedTokens>(std::string(token)),
                                   std::make_shared<core::testing::RecordingSleeper>());
        return client ? *client : nullptr;
    }

  private:
    pid_t pid_ = -1;
    std::string base_url_;
    std::unique_ptr<net::HttpClient> control_;
};

}  // namespace saves::testing
