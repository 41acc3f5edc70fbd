// For tests: the reference server as a child process on a temporary data folder, its CA
// trusted through SSL_CERT_FILE, with a catalogue the test gives, and API clients for its
// fixed test accounts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_access/direct_access.h"
#include "api/client.h"
#include "api/fixed_token.h"
#include "net/http_client.h"
#include "testing/recording_sleeper.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"

namespace saves::testing {

class RefServer {
  public:
    // Starts the server on `data` after writing `catalogue` there; `ok()` tells whether it came up.
    RefServer(const std::filesystem::path& data, std::string_view catalogue) {
        std::filesystem::create_directories(data);
        core::testing::write_file(data / "catalogue.json", catalogue);
        auto started =
            core::testing::RefServerProcess::start({"--port", "0", "--data", data.string()});
        if (!started) {
            error_ = started.error();
            return;
        }
        process_.emplace(std::move(*started));
        base_url_ = process_->base_url();
        ::setenv("SSL_CERT_FILE", process_->ca_file().c_str(), 1);
        auto http = net::HttpClient::build({});
        if (http) {
            control_ = std::make_unique<net::HttpClient>(std::move(*http));
        }
    }
    RefServer(const RefServer&) = delete;
    RefServer& operator=(const RefServer&) = delete;

    bool ok() const { return control_ != nullptr; }
    // Why the server did not come up.
    const std::string& error() const { return error_; }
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
            api::ApiClient::create(config, std::make_shared<api::FixedToken>(std::string(token)),
                                   std::make_shared<core::testing::RecordingSleeper>());
        return client ? *client : nullptr;
    }

    // The stable id of the account whose token `client` sends, as the server's profile names it;
    // nothing when the server doesn't answer.
    static std::optional<std::string> account_of(const api::ApiClient& client) {
        auto me = client.me();
        if (!me) {
            return std::nullopt;
        }
        return std::move(me->sub);
    }

  private:
    std::optional<core::testing::RefServerProcess> process_;
    std::string base_url_;
    std::string error_;
    std::unique_ptr<net::HttpClient> control_;
};

}  // namespace saves::testing
