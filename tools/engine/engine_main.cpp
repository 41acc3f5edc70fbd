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

#include "account_source.h"
#include "contracts/envelope.h"
#include "fetch/fetch.h"
#include "files/fsutil.h"
#include "install/runner.h"
#include "install/state.h"
#include "install/swap.h"
#include "json/codec.h"
#include "on_signal.h"
#include "queue_cli.h"
#include "static_source.h"
#include "stderr_sink.h"
#include "verify.h"

namespace {

namespace fs = std::filesystem;
using download::DownloadError;

// Turns a command line into one engine operation and its result into an exit status. main parses
// the arguments and run picks the command; queue, recover and verify return before any job control
// is set up, while uninstall, install and repair share a control, a progress tracker and a signal
// hook. Install and repair then choose a chunk source, build the storage client and pass
// everything to the engine in a JobEnv. Engine errors end in fail, which writes the error as JSON
// on standard output and chooses the status.
constexpr int exit_failed = 1;
constexpr int exit_paused = 2;
constexpr int exit_cancelled = 3;
constexpr int exit_usage = 64;

struct Options {
    std::string command;
    std::map<std::string, std::string> values;

    // Keeps an option that was not given apart from one given as an empty string: the first is
    // none, the second an empty value.
    std::optional<std::string> get(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
};

// Reads the command and then strict pairs: "verify --target /g --threads 4" gives the command
// verify with target=/g and threads=4. Names are not checked against a list, and a repeated option
// keeps its last value.
std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    Options options{argv[1], {}};
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        // The bound check comes before argv[i + 1] is read, so a last option without a value ends
        // in the usage text.
        if (!name.starts_with("--") || i + 1 >= argc) {
            return std::nullopt;
        }
        options.values[name.substr(2)] = argv[i + 1];
    }
    return options;
}

// Code and message go through json::write, which quotes them, so the format string adds no quotes
// of its own. Pause and cancel get their own statuses so that a calling script can tell them from
// a failure.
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

// Shared by uninstall, repair and install, whose report types may differ; json::write must accept
// the type.
template <class Report>
int report(const std::expected<Report, DownloadError>& result) {
    if (!result) {
        return fail(result.error());
    }
    std::cout << json::write(*result) << std::endl;
    return 0;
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
    // Comes before the target check because queue works from its own options; it receives
    // account_source as a function to call for its sources.
    if (options.command == "queue") {
        return engine_cli::run_queue(options.values, engine_cli::account_source);
    }
    const auto target = options.get("target");
    if (!target) {
        return usage();
    }
    // Normalised by text alone, so the folder need not exist and links are not resolved: from
    // /home/u, "x/../lib/quiet-harbor" becomes /home/u/lib/quiet-harbor.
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
        // A value that is not a number makes stoul throw, which main turns into status 1.
        const unsigned threads = options.get("threads")
                                     ? static_cast<unsigned>(std::stoul(*options.get("threads")))
                                     : std::thread::hardware_concurrency();
        auto result = engine_cli::verify(game, options.get("game"), threads);
        if (!result) {
            return fail(result.error());
        }
        std::cout << fmt::format(R"({{"buildId":{},"damaged":{},"filesChecked":{}}})",
                                 json::write(result->buildId), json::write(result->damaged),
                                 result->filesChecked)
                  << std::endl;
        // Damage is a finding and not an error: the report above is printed either way, and only
        // the status tells the two apart.
        return result->damaged.empty() ? 0 : exit_failed;
    }

    // Declared before the signal hook, whose callback holds it by reference, so it is destroyed
    // after the hook.
    download::JobControl control;
    // SIGINT and SIGTERM pause the job.
    engine_cli::OnSignal pause_on_signal([&control] {
        std::cerr << "pausing\n";
        control.request_pause();
    });
    const auto sink = std::make_shared<engine_cli::StderrSink>();
    download::ProgressTracker tracker(sink, game.filename().string(), "");
    // Its destructor writes the phases on every return below, early failures included, and also
    // when an exception unwinds to main. It refers to the sink, so it must stay declared after it.
    struct PhasesAtExit {
        const engine_cli::StderrSink& sink;
        ~PhasesAtExit() { sink.write_phases(); }
    } phases_at_exit{*sink};
    const install::Engine engine(install::production_keys());
    // Handled before any source or client is made, since removing a game needs neither.
    if (command == "uninstall") {
        return report(engine.uninstall(game, control, tracker));
    }
    if (command != "install" && command != "repair") {
        return usage();
    }
    const auto api_url = options.get("api");
    // Must be set before account_source is called, so that the variable is in place when the
    // client is made. The storage client gets the same file separately, through ca_file.
    if (auto ca = options.get("ca"); ca && api_url) {
        ::setenv("SSL_CERT_FILE", ca->c_str(), 1);  // the API client trusts what OpenSSL would
    }
    std::shared_ptr<download::ChunkSource> source;
    std::string slug = game.filename().string();
    // Stays the running platform with --api; with a manifest file it is replaced by the platform
    // the manifest names.
    contracts::Platform platform = contracts::this_platform;
    bool plain_http = false;
    if (api_url) {
        const auto game_slug = options.get("game");
        if (!game_slug) {
            return usage();
        }
        slug = *game_slug;
        auto made = engine_cli::account_source(
            *api_url, options.get("token").value_or("refserver-token-alice"));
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
        // Platform and slug are taken from the manifest only after this check against the
        // production keys succeeds; a refusal ends the run before any client is made.
        auto manifest = install::state::verify_manifest(install::production_keys(), *envelope);
        if (!manifest) {
            return fail(manifest.error());
        }
        platform = manifest->platform;
        slug = manifest->gameSlug;  // the state names the game, whatever the folder is called
        plain_http = base_url->starts_with("http://");
        source = engine_cli::static_source(*envelope, *manifest, *base_url);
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
    // Converts KiB to bytes: 512 becomes 524288. Without the option the limiter is given 0.
    const std::uint64_t limit =
        options.get("limit-kib") ? std::stoull(*options.get("limit-kib")) * 1024 : 0;
    download::BandwidthLimiter limiter(limit, core::system_clock(), net::system_sleeper());
    const std::uint32_t connections =
        options.get("connections")
            ? static_cast<std::uint32_t>(std::stoul(*options.get("connections")))
            : 8;
    // Filled by position, so the entries must follow the order of JobEnv's members. The control is
    // the one the signal hook pauses, which is how a signal reaches the running job. Connections
    // are capped here: 100 becomes 32, and the default 8 stays.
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
    // Installed state in the folder decides between the two: a first run into an empty folder
    // passes false, a second run on the same target passes true.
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
    // Catches what the numeric options throw, such as "--connections abc" or a value out of range.
    // The text goes to standard error, and no JSON is written for it.
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::cerr << "tovrin-engine: " << e.what() << "\n";
        return exit_failed;
    }
}
