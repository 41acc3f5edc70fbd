// Test helpers for the API client: a server that plays a script of answers, and a token
// provider whose answers and calls the test controls and counts.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/token_provider.h"
#include "testing/https_server.h"
#include "testing/recording_sleeper.h"
#include "testing/test_pki.h"

namespace core::testing {

struct ScriptedAnswer {
    int status = 200;
    std::string body = "{}";
    Headers headers = {};
};

// Plays the scripted answers in order; once they run out, every request gets `fallback`.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<ScriptedAnswer> script = {}, ScriptedAnswer fallback = {})
        : script_(script.begin(), script.end()),
          fallback_(std::move(fallback)),
          server_([this](const Request&, Response& response) {
              ScriptedAnswer answer = next();
              response.status = answer.status;
              for (const auto& [name, value] : answer.headers) {
                  response.set_header(name, value);
              }
              response.set_content(answer.body, "application/json");
          }) {}

    HttpsServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }
    std::vector<Request> requests() const { return server_.requests(); }

  private:
    ScriptedAnswer next() {
        std::lock_guard lock(mutex_);
        if (script_.empty()) {
            return fallback_;
        }
        ScriptedAnswer answer = std::move(script_.front());
        script_.pop_front();
        return answer;
    }

    std::mutex mutex_;
    std::deque<ScriptedAnswer> script_;
    ScriptedAnswer fallback_;
    HttpsServer server_;  // last: it calls back into the members above
};

using TokenAnswer = std::expected<std::optional<std::string>, api::ApiCallError>;

class ScriptedTokens final : public api::TokenProvider {
  public:
    TokenAnswer access = std::optional<std::string>("token-1");
    TokenAnswer refreshed = std::optional<std::string>("token-2");

    TokenAnswer access_token() override {
        ++access_calls;
        return access;
    }
    TokenAnswer refresh_after_rejection(std::string_view rejected) override {
        std::lock_guard lock(mutex_);
        rejected_.emplace_back(rejected);
        return refreshed;
    }
    std::vector<std::string> rejected() const {
        std::lock_guard lock(mutex_);
        return rejected_;
    }

    std::atomic<int> access_calls = 0;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> rejected_;
};

struct ClientKit {
    std::shared_ptr<ScriptedTokens> tokens = std::make_shared<ScriptedTokens>();
    std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
    std::shared_ptr<api::ApiClient> client;
};

// A client for `base` with default settings, the scripted tokens and the recording sleeper.
inline ClientKit make_client(const std::string& base, api::ApiConfig config = {}) {
    trust_test_ca();
    ClientKit kit;
    config.base_url = base;
    auto created = api::ApiClient::create(config, kit.tokens, kit.sleeper);
    if (created) {
        kit.client = *created;
    }
    return kit;
}

}  // namespace core::testing
