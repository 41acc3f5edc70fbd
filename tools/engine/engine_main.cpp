// tovrin-engine: runs the real install engine from a shell, with progress on stderr and a
// one-line JSON report on stdout. A developer tool, not a product feature.
//
//   tovrin-engine install  --manifest ENVELOPE --base-url URL --target GAMEDIR [--connections N]
//                          [--ca CA.pem] [--limit-kib K]
//   tovrin-engine repair   --manifest ENVELOPE --base-url URL --target GAMEDIR [...]
//   tovrin-engine uninstall --target GAMEDIR
//   tovrin-engine verify   --target GAMEDIR [--threads N]
//   tovrin-engine recover  --target GAMEDIR
//   tovrin-engine queue    --action ACTION --data DIR [...]   (see queue_cli.cpp)
//
//   --api URL --game SLUG [--token TOKEN] in place of --manifest and --base-url uses the
//   account chunk source against the reference server (default token: its test user alice).
//
// A static chunk source answers the current build with ENVELOPE and every chunk link as
// URL/{sha256}. Exit status: 0 done, 2 paused, 3 cancelled, 1 any other failure, 64 usage.
// SIGINT and SIGTERM pause the job; its part files stay for the next run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/account_chunk_source.h"
#include "api/client.h"
#include "api/token_provider.h"
#include "contracts/envelope.h"
#include "download/fetch.h"
#include "download/file_io.h"
#include "files/fsutil.h"
#include "install/apply.h"
#include "install/check.h"
#include "install/runner.h"
#include "install/state.h"
#include "install/swap.h"
#include "ipc/events.h"
#include "json/codec.h"
#include "queue_cli.h"

namespace {

namespace fs = std::filesystem;
using download::DownloadError;

constexpr int exit_failed = 1;
constexpr int exit_paused = 2;
constexpr int exit_cancelled = 3;
constexpr int exit_usage = 64;

struct Options {
    std::string command;
    std::map<std::string, std::string> values;

    std::optional<std::string> get(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    Options options{argv[1], {}};
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) {
            return std::nullopt;
        }
        options.values[name.substr(2)] = argv[i + 1];
    }
    return options;
}

// Progress lines on stderr; the time spent in each state of the job, for the benchmarks.
class StderrSink final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override {
        std::visit([](const auto& e) { std::cerr << json::write(e) << "\n"; }, event);
        if (const auto* state = std::get_if<ipc::DownloadStateEvent>(&event)) {
            std::lock_guard lock(mutex_);
            const std::string name = json::write(state->state);
            if (phases_.empty() || phases_.back().first != name) {
                phases_.emplace_back(name, std::chrono::steady_clock::now());
            }
        }
    }
    // "state seconds" lines, appended to the file BENCH_PHASES names when it is set.
    void write_phases() const {
        const char* path = std::getenv("BENCH_PHASES");
        if (path == nullptr || *path == '\0') {
            return;
        }
        std::lock_guard lock(mutex_);
        std::ofstream out(path, std::ios::app);
        for (std::size_t i = 0; i < phases_.size(); ++i) {
            const auto end =
                i + 1 < phases_.size() ? phases_[i + 1].second : std::chrono::steady_clock::now();
            const std::chrono::duration<double> seconds = end - phases_[i].second;
            std::string name = phases_[i].first;
            std::erase(name, '"');
            out << name << " " << fmt::format("{:.2f}", seconds.count()) << "\n";
        }
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> phases_;
};

class StaticSource final : public download::ChunkSource {
  public:
    StaticSource(contracts::Envelope envelope, manifest::BuildManifest manifest, std::string base)
        : envelope_(std::move(envelope)), manifest_(std::move(manifest)), base_(std::move(base)) {
        while (base_.ends_with('/')) {
            base_.pop_back();
        }
    }
    std::expected<api::CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override {
        return api::CurrentBuildResponse{manifest_.buildId, manifest_.version, envelope_};
    }
    std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string> sha256s) override {
        api::ChunkUrlsResponse answer{{}, "2100-01-01T00:00:00Z"};
        for (const auto& digest : sha256s) {
            answer.urls[digest] = base_ + "/" + digest;
        }
        return answer;
    }

  private:
    contracts::Envelope envelope_;
    manifest::BuildManifest manifest_;
    std::string base_;
};

int fail(const DownloadError& error) {
    std::cout << fmt::format(R"({{"error":{{"code":{},"message":{}}}}})", json::write(error.code()),
                             json::write(error.message()))
              << std::endl;
    if (error.is<DownloadError::Paused>()) {
        return exit_paused;
    }
    if (error.is<DownloadError::Cancelled>()) {
        return exit_cancelled;
    }
    return exit_failed;
}

template <class Report>
int report(const std::expected<Report, DownloadError>& result) {
    if (!result) {
        return fail(result.error());
    }
    std::cout << json::write(*result) << std::endl;
    return 0;
}

// Turns SIGINT and SIGTERM into a pause request, on a thread of its own.
class PauseOnSignal {
  public:
    explicit PauseOnSignal(download::JobControl& control) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::jthread([this, &control](std::stop_token stop) {
            const timespec tick{0, 100'000'000};
            while (!stop.stop_requested()) {
                if (sigtimedwait(&set_, nullptr, &tick) > 0) {
                    std::cerr << "pausing\n";
                    control.request_pause();
                }
            }
        });
    }

  private:
    sigset_t set_{};
    std::jthread thread_;
};

// The reference server's fixed test token.
class FixedToken final : public api::TokenProvider {
  public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::expected<std::optional<std::string>, api::ApiCallError> access_token() override {
        return token_;
    }
    std::expected<std::optional<std::string>, api::ApiCallError> refresh_after_rejection(
        std::string_view) override {
        return token_;
    }

  private:
    std::string token_;
};

class FixedAccount final : public api::ApiAccount {
  public:
    explicit FixedAccount(std::shared_ptr<api::ApiClient> client) : client_(std::move(client)) {}
    const api::ApiClient& api_client() const override { return *client_; }

  private:
    std::shared_ptr<api::ApiClient> client_;
};

// The account chunk source over the API at `url`.
std::expected<std::shared_ptr<download::ChunkSource>, DownloadError> account_source(
    const std::string& url, const std::string& token) {
    api::ApiConfig config;
    config.base_url = url;
    config.allow_plain_http = url.starts_with("http://");
    auto client = api::ApiClient::create(config, std::make_shared<FixedToken>(token));
    if (!client) {
        return std::unexpected(DownloadError::from(api::chunk_source_error(client.error())));
    }
    auto account = std::make_shared<FixedAccount>(std::move(*client));
    return std::make_shared<api::AccountChunkSource>(
        [account] { return std::shared_ptr<const api::ApiAccount>(account); });
}

struct VerifyReport {
    std::string buildId;
    std::vector<std::string> damaged;
    std::uint64_t filesChecked = 0;
};

// Reads and checks every installed byte, spread over the cores.
std::expected<VerifyReport, DownloadError> verify(const fs::path& game, const std::string& slug,
                                                  unsigned threads) {
    auto loaded = install::state::read(install::production_keys(), game, slug);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    auto opened = install::open_game(game, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const auto& files = loaded->manifest.files;
    const download::JobControl control;
    auto checked = install::check_files(opened->game, files, control, {threads, {}});
    if (!checked) {
        return std::unexpected(checked.error());
    }
    VerifyReport result{loaded->manifest.buildId, {}, files.size()};
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!(*checked)[i].right()) {
            result.damaged.push_back(files[i].path);
        }
    }
    return result;
}

int usage() {
    std::cerr << "usage: tovrin-engine install|repair --manifest ENVELOPE --base-url URL "
                 "--target GAMEDIR [--connections N] [--ca CA.pem] [--limit-kib K]\n"
                 "       tovrin-engine install|repair --api URL --game SLUG --target GAMEDIR "
                 "[--token TOKEN] [...]\n"
                 "       tovrin-engine uninstall|recover --target GAMEDIR\n"
                 "       tovrin-engine verify --target GAMEDIR [--game SLUG] [--threads N]\n";
    return exit_usage;
}

int run(const Options& options) {
    if (options.command == "queue") {
        return engine_cli::run_queue(options.values, account_source);
    }
    const auto target = options.get("target");
    if (!target) {
        return usage();
    }
    const fs::path game = fs::absolute(*target).lexically_normal();
    const std::string& command = options.command;
    if (command == "recover") {
        auto recovered = install::swap::recover(game);
        if (!recovered) {
            return fail(recovered.error());
        }
        std::cout << "{}" << std::endl;
        return 0;
    }
    if (command == "verify") {
        const unsigned threads = options.get("threads")
                                     ? static_cast<unsigned>(std::stoul(*options.get("threads")))
                                     : std::thread::hardware_concurrency();
        auto result = verify(game, options.get("game").value_or(game.filename().string()), threads);
        if (!result) {
            return fail(result.error());
        }
        std::cout << fmt::format(R"({{"buildId":{},"damaged":{},"filesChecked":{}}})",
                                 json::write(result->buildId), json::write(result->damaged),
                                 result->filesChecked)
                  << std::endl;
        return result->damaged.empty() ? 0 : exit_failed;
    }

    download::JobControl control;
    PauseOnSignal pause_on_signal(control);
    const auto sink = std::make_shared<StderrSink>();
    download::ProgressTracker tracker(sink, game.filename().string(), "");
    struct PhasesAtExit {
        const StderrSink& sink;
        ~PhasesAtExit() { sink.write_phases(); }
    } phases_at_exit{*sink};
    const install::Engine engine(install::production_keys());
    if (command == "uninstall") {
        return report(engine.uninstall(game, control, tracker));
    }
    if (command != "install" && command != "repair") {
        return usage();
    }
    const auto api_url = options.get("api");
    if (auto ca = options.get("ca"); ca && api_url) {
        ::setenv("SSL_CERT_FILE", ca->c_str(), 1);  // the API client trusts what OpenSSL would
    }
    std::shared_ptr<download::ChunkSource> source;
    std::string slug = game.filename().string();
    contracts::Platform platform = contracts::this_platform;
    bool plain_http = false;
    if (api_url) {
        const auto game_slug = options.get("game");
        if (!game_slug) {
            return usage();
        }
        slug = *game_slug;
        auto made =
            account_source(*api_url, options.get("token").value_or("refserver-token-alice"));
        if (!made) {
            return fail(made.error());
        }
        source = std::move(*made);
        plain_http = api_url->starts_with("http://");
    } else {
        const auto manifest_file = options.get("manifest");
        const auto base_url = options.get("base-url");
        if (!manifest_file || !base_url) {
            return usage();
        }
        std::ifstream in(*manifest_file, std::ios::binary);
        if (!in) {
            return fail(DownloadError::Io{"cannot read " + *manifest_file});
        }
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        auto envelope = json::read<contracts::Envelope>(text);
        if (!envelope) {
            return fail(DownloadError::ManifestRejected{"unreadable", "envelope"});
        }
        auto manifest = install::state::verify_manifest(install::production_keys(), *envelope);
        if (!manifest) {
            return fail(manifest.error());
        }
        platform = manifest->platform;
        slug = manifest->gameSlug;  // the state names the game, whatever the folder is called
        plain_http = base_url->starts_with("http://");
        source = std::make_shared<StaticSource>(*envelope, *manifest, *base_url);
    }
    download::fetch::StorageOptions storage;
    if (auto ca = options.get("ca")) {
        storage.ca_file = *ca;
    }
    storage.allow_plain_http = plain_http;
    auto client = download::fetch::http_client(storage);
    if (!client) {
        return fail(client.error());
    }
    const std::uint64_t limit =
        options.get("limit-kib") ? std::stoull(*options.get("limit-kib")) * 1024 : 0;
    download::BandwidthLimiter limiter(limit, download::steady_clock(), net::system_sleeper());
    const std::uint32_t connections =
        options.get("connections")
            ? static_cast<std::uint32_t>(std::stoul(*options.get("connections")))
            : 8;
    download::JobEnv env{game,
                         source,
                         *client,
                         limiter,
                         {},
                         control,
                         tracker,
                         [](const fs::path& path) { return fsutil::available_bytes(path); },
                         std::min<std::uint32_t>(connections, 32),
                         net::system_sleeper(),
                         {}};
    if (command == "repair") {
        return report(engine.repair(env));
    }
    const bool update = install::state::exists(game);
    return report(engine.install_or_update(
        env, install::InstallJob{slug, platform, contracts::GameChannel::stable, update}));
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        return usage();
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::cerr << "tovrin-engine: " << e.what() << "\n";
        return exit_failed;
    }
}
