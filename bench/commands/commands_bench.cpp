// The downloads plugin's commands through the frame as the page calls them.
//
// With 20 games installed whose signed manifests hold 100,000 files each: installed_games,
// list_libraries, and enqueue_update of one of them. Each is timed once cold (the first call
// after start-up) and warm (the median of 7 calls); goal: at most 100 ms warm. For comparison,
// one uncached listing reads and verifies every installed.json, as a listing without the cache
// would at every call.
//
// After cancelling a job with 100,000 staged files: enqueue, pause, resume, cancel and
// move_job, each timed as the first command right after a running job's cancel has been
// recorded, in interleaved rounds, and the cancel of a paused job with 100,000 staged files
// itself. Goal: each answers within 50 ms. The jobs' chunk source holds each job at its first
// question until the bench lets it go, so a job runs exactly as long as the bench needs.
//
//   commands_bench [GAMES]              GAMES installed games (default 20)
//   commands_bench after-cancel [ROUNDS] ROUNDS rounds per command (default 3)
// Each works in a fresh temporary folder.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/downloads.h"
#include "app/launcher.h"
#include "contracts/dev_signing.h"
#include "contracts/trust.h"
#include "fetch/control.h"
#include "install/state.h"
#include "install_testing/fixture.h"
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

// A fresh temporary folder as the user's home, removed however the run ends.
struct Home {
    fs::path root;
    Home() {
        char pattern[] = "/tmp/commands-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::exit(1);
        }
        root = pattern;
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path library() const { return root / "Tovrin Games"; }
};

// The launcher over a fake host, and its commands as the page calls them.
struct Launcher {
    const Home& home;
    shell::FakeHost host;
    std::unique_ptr<shell::App> app;

    explicit Launcher(const Home& h) : home(h) {
        auto built =
            tovrin_launcher_lib::builder().build(tovrin_launcher_lib::build_app_context({}), host);
        if (!built || !(*built)->ready()) {
            std::fprintf(stderr, "the launcher did not start\n");
            std::exit(1);
        }
        app = std::move(*built);
    }
    ~Launcher() { app->shutdown(); }

    // The answer of one call (a cold listing of many large manifests may take longer than the
    // test helper waits); a failed call ends the run.
    shell::Reply answer(std::string_view command, std::string_view args = "{}") {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto arrived = answer->get_future();
        const std::string identifier = "plugin:downloads|" + std::string(command);
        app->invoke(identifier, *json::parse(args), shell::main_page(),
                    shell::Responder(identifier, [answer](shell::Reply reply) {
                        answer->set_value(std::move(reply));
                    }));
        arrived.wait_for(std::chrono::minutes(10));
        shell::Reply reply = arrived.get();
        if (!reply.ok) {
            std::fprintf(stderr, "%s: %s\n", std::string(command).c_str(), reply.json.c_str());
            std::error_code ignored;
            fs::remove_all(home.root, ignored);
            std::exit(1);
        }
        return reply;
    }
    // The milliseconds of one call.
    double call(std::string_view command, std::string_view args = "{}") {
        const auto start = Clock::now();
        answer(command, args);
        return ms_since(start);
    }
    std::shared_ptr<download::DownloadQueue> queue() {
        return app->state<commands::downloads::Downloads>()->started();
    }
};

int installed_games_bench(std::size_t games) {
    const Home home;
    const fs::path& root = home.root;
    const fs::path library = home.library();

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

    Launcher launcher(home);
    auto call = [&](std::string_view command, std::string_view args = "{}") {
        return launcher.call(command, args);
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
    const Timing enqueued = timed([&] {
        const double spent = call("enqueue_update", R"({"gameSlug":"bench-game-07"})");
        // The job (no account: it ends "not signed in") finishes before the next enqueue,
        // outside the measured time.
        auto queue = launcher.queue();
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
    return 0;
}

// ---- after a cancel ----

constexpr std::size_t staged_files = 100000;
constexpr double after_cancel_goal_ms = 50;

// Builds of each game the bench installs, answered as current; a game that is held is answered
// only once the bench lets it go, and its job runs until then.
class HeldSource final : public download::ChunkSource {
  public:
    void add(const std::string& slug) {
        auto build = install::fixture::make_build(
            slug, install::fixture::build_id(static_cast<int>(builds_.size() + 1)),
            {{"game.bin", std::string(1000, 'g'), true}}, 4096);
        std::lock_guard lock(mutex_);
        builds_.insert_or_assign(slug, std::move(build));
        held_.insert(slug);
    }
    void let_go(const std::string& slug) {
        std::lock_guard lock(mutex_);
        held_.erase(slug);
        changed_.notify_all();
    }
    void let_all_go() {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    // True once a job of `slug` asked (at most 60 s).
    bool wait_asked(const std::string& slug) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return asked_.contains(slug); });
    }

    std::expected<api::CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform, contracts::GameChannel) override {
        std::unique_lock lock(mutex_);
        const std::string key(slug);
        asked_.insert(key);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_.contains(key); });
        const auto& build = builds_.at(key);
        return api::CurrentBuildResponse{build.manifest.buildId, build.manifest.version,
                                         build.envelope};
    }
    // Never reached: every job is stopped before it downloads.
    std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string>) override {
        return std::unexpected(download::ChunkSourceError(download::ChunkSourceError::NotFound{}));
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, install::fixture::Build> builds_;
    std::set<std::string> held_;
    std::set<std::string> asked_;
};

// 100,000 small files in the game's staging folder, as a large partial download leaves them.
void stage(const fs::path& game) {
    const fs::path files = game / ".tovrin" / "staging" / "files";
    fs::create_directories(files);
    for (std::size_t i = 0; i < staged_files; ++i) {
        std::ofstream(files / fmt::format("{:064x}-{}.tmp", i, i)) << "partial";
    }
}

std::uint64_t job_id(const shell::Reply& reply) {
    return json::parse(reply.json)->find("id")->as_u64();
}

// Polls the queue (not through the command thread) until `done` holds for the job's status.
void wait_job(Launcher& launcher, std::uint64_t id,
              const std::function<bool(download::JobStatus)>& done) {
    for (int i = 0; i < 600000; ++i) {
        for (const auto& job : launcher.queue()->list()) {
            if (job.id == id && done(job.status)) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::fprintf(stderr, "job %llu never got there\n", static_cast<unsigned long long>(id));
    std::exit(1);
}

bool has_trash(const fs::path& library) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(library, ec)) {
        if (entry.path().filename().string().starts_with(".tovrin-trash-")) {
            return true;
        }
    }
    return false;
}

// Every job ended and every staging folder of a cancelled one deleted.
void settle(Launcher& launcher, HeldSource& source, const fs::path& library) {
    for (const auto& job : launcher.queue()->list()) {
        if (download::is_open(job.status)) {
            launcher.answer("cancel", fmt::format(R"({{"id":{}}})", job.id));
        }
    }
    source.let_all_go();
    for (int i = 0; i < 600000; ++i) {
        const auto jobs = launcher.queue()->list();
        const bool open = std::ranges::any_of(
            jobs, [](const download::Job& job) { return download::is_open(job.status); });
        if (!open && !has_trash(library)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "the queue never settled\n");
    std::exit(1);
}

struct Figures {
    std::vector<double> ms;
    // With `goal`, whether the slowest answer met it.
    void report(const char* what, bool goal = true) {
        std::ranges::sort(ms);
        std::printf("%-36s median %8.2f ms   min %8.2f   max %8.2f", what, ms[ms.size() / 2],
                    ms.front(), ms.back());
        if (goal) {
            std::printf("   goal <= %.0f ms: %s", after_cancel_goal_ms,
                        ms.back() <= after_cancel_goal_ms ? "met" : "MISSED");
        }
        std::printf("\n");
    }
};

int after_cancel_bench(int rounds) {
    const Home home;
    const fs::path library = home.library();
    Launcher launcher(home);
    auto source = std::make_shared<HeldSource>();
    download::set_chunk_source(
        *launcher.app->state<commands::downloads::Downloads>()->chunk_source(), source);
    launcher.answer("queue");

    const std::vector<std::string> commands = {"enqueue", "pause", "resume", "cancel", "move_job"};
    std::map<std::string, Figures> figures;
    Figures paused_cancel;
    Figures deletion;
    int round = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& command : commands) {
            const std::string victim = fmt::format("victim-{}", round);
            const std::string other = fmt::format("other-{}", round);
            const std::string extra = fmt::format("extra-{}", round);
            ++round;
            for (const auto& slug : {victim, other, extra}) {
                source->add(slug);
            }
            stage(library / victim);
            const auto v = job_id(
                launcher.answer("enqueue_install", fmt::format(R"({{"gameSlug":"{}"}})", victim)));
            source->wait_asked(victim);
            const auto o = job_id(
                launcher.answer("enqueue_install", fmt::format(R"({{"gameSlug":"{}"}})", other)));
            launcher.answer("cancel", fmt::format(R"({{"id":{}}})", v));
            source->let_go(victim);
            wait_job(launcher, v,
                     [](download::JobStatus s) { return s == download::JobStatus::cancelled; });
            const auto recorded = Clock::now();
            // The command under test comes first after the cancel is recorded.
            double spent = 0;
            if (command == "enqueue") {
                spent =
                    launcher.call("enqueue_install", fmt::format(R"({{"gameSlug":"{}"}})", extra));
            } else if (command == "move_job") {
                spent = launcher.call("move_job", fmt::format(R"({{"id":{},"position":0}})", o));
            } else {
                spent = launcher.call(command, fmt::format(R"({{"id":{}}})", o));
            }
            figures[command].ms.push_back(spent);
            // What the first command waited for before the deletion moved off its way.
            while (has_trash(library)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            deletion.ms.push_back(ms_since(recorded));
            std::printf("  %s first: %.2f ms; the deletion ended after %.0f ms\n", command.c_str(),
                        spent, deletion.ms.back());
            settle(launcher, *source, library);
        }
        // The cancel of a paused job is itself the command that hands the staging over.
        const std::string victim = fmt::format("victim-{}", round++);
        source->add(victim);
        stage(library / victim);
        const auto v = job_id(
            launcher.answer("enqueue_install", fmt::format(R"({{"gameSlug":"{}"}})", victim)));
        source->wait_asked(victim);
        launcher.answer("pause", fmt::format(R"({{"id":{}}})", v));
        source->let_go(victim);
        wait_job(launcher, v,
                 [](download::JobStatus s) { return s == download::JobStatus::paused; });
        paused_cancel.ms.push_back(launcher.call("cancel", fmt::format(R"({{"id":{}}})", v)));
        settle(launcher, *source, library);
        std::printf("round %d of %d done\n", r + 1, rounds);
    }
    std::printf("\nright after a running job with %zu staged files was cancelled:\n", staged_files);
    for (const auto& command : commands) {
        figures[command].report(command.c_str());
    }
    paused_cancel.report("cancel of a paused job itself");
    std::printf(
        "\nthe deletion of the staging folder, from the recorded cancel to its end (in "
        "the background; what a command waited for before):\n");
    deletion.report("deletion of 100,000 staged files", false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "after-cancel") {
        return after_cancel_bench(argc > 2 ? std::stoi(argv[2]) : 3);
    }
    return installed_games_bench(argc > 1 ? std::stoul(argv[1]) : 20);
}
