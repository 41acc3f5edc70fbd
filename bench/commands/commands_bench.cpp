// The downloads plugin's commands that read every installed game, through the frame as the
// page calls them, with 20 games installed whose signed manifests hold 100,000 files each:
//   installed_games, list_libraries, and enqueue_update of one of them.
// Each is timed once cold (the first call after start-up) and warm (the median of 7 calls);
// goal: at most 100 ms warm. For comparison, one uncached listing reads and verifies every
// installed.json, as a listing without the cache would at every call.
//
//   commands_bench [GAMES]   GAMES installed games (default 20) in a fresh temporary folder
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/downloads.h"
#include "app/launcher.h"
#include "contracts/dev_signing.h"
#include "contracts/trust.h"
#include "install/state.h"
#include "json/codec.h"
#include "json/reader.h"
#include "library/library_dirs.h"
#include "shell/fake_host.h"
#include "shell/test_call.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t file_count = 100000;
constexpr double goal_ms = 100;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A valid manifest of `slug`: files d000/f00000.bin ... in byte order, two chunks each.
std::string manifest_payload(const std::string& slug, std::size_t game) {
    std::string out;
    out.reserve(40u << 20);
    out += fmt::format(
        R"({{"format":"tovrin-launcher-build/1","gameId":"0f6e2c1a-3b4d-4e5f-8a9b-{:012x}",)"
        R"("gameSlug":"{}","buildId":"11111111-2222-4333-8444-{:012x}",)"
        R"("version":"1.0.0","platform":"linux-x64","createdAt":"2026-01-02T03:04:05.678Z",)"
        R"("launch":{{"exe":"d000/f00000.bin","args":[],"workingDir":"d000"}},)"
        R"("chunking":{{"algo":"fastcdc","min":262144,"avg":1048576,"max":4194304}},"files":[)",
        game, slug, game);
    constexpr std::uint64_t chunk_size = 200000;
    for (std::size_t i = 0; i < file_count; ++i) {
        out += fmt::format(
            R"({}{{"path":"d{:03}/f{:05}.bin","size":{},"sha256":"{:064x}","executable":{},"chunks":[)",
            i == 0 ? "" : ",", i / 1000, i, 2 * chunk_size, i, i == 0 ? "true" : "false");
        for (std::size_t j = 0; j < 2; ++j) {
            out +=
                fmt::format(R"({}{{"sha256":"{:064x}","offset":{},"size":{}}})", j == 0 ? "" : ",",
                            (2 * i + j) + (game << 40) + (1ULL << 60), j * chunk_size, chunk_size);
        }
        out += "]}";
    }
    out += fmt::format(R"(],"emptyDirs":[],"totalSize":{},"chunkCount":{}}})",
                       file_count * 2 * chunk_size, 2 * file_count);
    return out;
}

bool install_game(const contracts::dev::SigningKey& key, const fs::path& library,
                  const std::string& slug, std::size_t game) {
    install::InstalledState record;
    record.gameSlug = slug;
    record.gameId = fmt::format("0f6e2c1a-3b4d-4e5f-8a9b-{:012x}", game);
    record.buildId = fmt::format("11111111-2222-4333-8444-{:012x}", game);
    record.version = "1.0.0";
    record.envelope =
        key.envelope(trust::build_manifest_kid, "build-manifest", manifest_payload(slug, game));
    record.installedAt = 1767225600;
    record.swapId = "bench";
    auto written = install::state::write(library / slug, record);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message().c_str());
    }
    return written.has_value();
}

struct Timing {
    double cold = 0;
    double warm = 0;
};

// `call` answers the milliseconds it measured.
template <class Call>
Timing timed(Call call, int runs = 7) {
    Timing out;
    out.cold = call();
    std::vector<double> warm;
    for (int i = 0; i < runs; ++i) {
        warm.push_back(call());
    }
    std::ranges::sort(warm);
    out.warm = warm[warm.size() / 2];
    return out;
}

void report(const char* what, const Timing& t) {
    std::printf("%-28s cold %9.1f ms   warm %7.2f ms   goal <= %.0f ms: %s (%.2f of it)\n", what,
                t.cold, t.warm, goal_ms, t.warm <= goal_ms ? "met" : "MISSED", t.warm / goal_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t games = argc > 1 ? std::stoul(argv[1]) : 20;
    char pattern[] = "/tmp/commands-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path root = pattern;
    // Some 50 MB per game: removed however the run ends.
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } cleanup{root};
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    const fs::path library = root / "Tovrin Games";

    auto key = contracts::dev::SigningKey::load(
        contracts::dev::dev_key_path(contracts::EnvelopePurpose::BuildManifest));
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().c_str());
        return 1;
    }
    std::printf("writing %zu installed games of %zu files each under %s\n", games, file_count,
                root.c_str());
    const auto written_at = Clock::now();
    for (std::size_t i = 0; i < games; ++i) {
        if (!install_game(*key, library, fmt::format("bench-game-{:02}", i), i)) {
            return 1;
        }
    }
    std::printf("written in %.1f s; installed.json is %.1f MB each\n", ms_since(written_at) / 1000,
                static_cast<double>(
                    fs::file_size(library / "bench-game-00" / ".tovrin" / "installed.json")) /
                    1e6);

    shell::FakeHost host;
    auto app =
        tovrin_launcher_lib::builder().build(tovrin_launcher_lib::build_app_context({}), host);
    if (!app || !(*app)->ready()) {
        std::fprintf(stderr, "the launcher did not start\n");
        return 1;
    }
    // The milliseconds of one call as the page makes it (a cold listing of many large
    // manifests may take longer than the test helper waits).
    auto call = [&](std::string_view command, std::string_view args = "{}") {
        const auto start = Clock::now();
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto arrived = answer->get_future();
        const std::string identifier = "plugin:downloads|" + std::string(command);
        (*app)->invoke(identifier, *json::parse(args), shell::main_page(),
                       shell::Responder(identifier, [answer](shell::Reply reply) {
                           answer->set_value(std::move(reply));
                       }));
        arrived.wait_for(std::chrono::minutes(10));
        const shell::Reply reply = arrived.get();
        const double spent = ms_since(start);
        if (!reply.ok) {
            std::fprintf(stderr, "%s: %s\n", std::string(command).c_str(), reply.json.c_str());
            std::error_code ignored;
            fs::remove_all(root, ignored);
            std::exit(1);
        }
        return spent;
    };
    // Let the ready hook's start of the queue finish first.
    call("queue");

    // The Part's way: every installed.json read and verified at each call.
    library_dirs::LibraryDirs uncached;
    uncached.default_folder = library;
    uncached.libraries_file = root / "none.json";
    uncached.keys = install::production_keys();
    auto start = Clock::now();
    const auto found = library_dirs::installed_games(uncached);
    const double uncached_ms = ms_since(start);
    if (found.size() != games) {
        std::fprintf(stderr, "found %zu games\n", found.size());
        return 1;
    }

    const Timing listed_games = timed([&] { return call("installed_games"); });
    const Timing listed_libraries = timed([&] { return call("list_libraries"); });
    auto downloads = (*app)->state<commands::downloads::Downloads>();
    const Timing enqueued = timed([&] {
        const double spent = call("enqueue_update", R"({"gameSlug":"bench-game-07"})");
        // The job (no account: it ends "not signed in") finishes before the next enqueue,
        // outside the measured time.
        auto queue = downloads->started();
        for (int i = 0; i < 6000 && download::is_open(queue->list().back().status); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return spent;
    });

    std::printf("\nuncached listing (every installed.json verified): %.1f ms\n", uncached_ms);
    report("installed_games", listed_games);
    report("list_libraries", listed_libraries);
    report("enqueue_update", enqueued);
    std::printf("the uncached listing takes %.0f times as long as a warm installed_games\n",
                uncached_ms / listed_games.warm);

    (*app)->shutdown();
    return 0;
}
