// The costs of watching games: one look at a live child (a non-blocking status query), one look
// at a re-adopted game (its stat file), one group scan among 1,000 processes (the machine's own
// /proc topped up with sleeping processes, beside the same table read stat file by stat file),
// one heartbeat on a store of 1,000 reported and 1,000 unreported sessions, and the CPU that
// ten idle watched games cost with the product's one-second poll. Prints each figure beside
// its goal.
// Goals: ≤ 50 µs per look without a scan, ≤ 5 ms per scan, ≤ 5 ms per heartbeat; ten idle
// games under 0.1 % of a core.
//
//   play_bench [IDLE_SECONDS]   (default 10)
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "play/play_service.h"
#include "play/process.h"
#include "play/sessions.h"
#include "play/spawn.h"
#include "play/watcher.h"
#include "play_testing/support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double micros_per_call(int rounds, F&& f) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        f();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

void report(std::string_view what, double micros, double goal_micros) {
    fmt::print("{:<52} {:>10.1f} µs   goal ≤ {:>7.0f} µs   {}\n", what, micros, goal_micros,
               micros <= goal_micros ? "ok" : "OVER");
}

play::ChildProcess start_game(const std::vector<std::string>& args) {
    auto child =
        play::spawn(play::build_command(play::LaunchPlan{TOVRIN_TEST_GAME, args, {}, "/"}));
    if (!child) {
        fmt::print(stderr, "play_bench: {}\n", child.error().message());
        std::exit(1);
    }
    return std::move(*child);
}

int count_processes() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        n += play::process::parse_unsigned(entry.path().filename().string(), UINT32_MAX) ? 1 : 0;
    }
    return n;
}

// Sleeping processes that bring the machine's process table up to `target` entries; killed and
// reaped at the end, and each dies with the bench should it end first.
class Sleepers {
  public:
    explicit Sleepers(int target) {
        const pid_t parent = ::getpid();
        for (int n = count_processes(); n < target; ++n) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) {
                    ::_exit(0);
                }
                for (;;) {
                    ::pause();
                }
            }
            if (pid < 0) {
                break;
            }
            pids_.push_back(pid);
        }
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;
    ~Sleepers() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : pids_) {
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

// A process group whose only process has ended unreaped: the kernel still knows the group, so
// a scan reads the whole table and finds no live member, the longest a scan can take.
class ZombieGroup {
  public:
    ZombieGroup() : pid_(::fork()) {
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::_exit(0);
        }
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        if (::kill(-pid_, 0) != 0) {
            fmt::print(stderr, "play_bench: the ended group is not known to the kernel\n");
            std::exit(1);
        }
    }
    ZombieGroup(const ZombieGroup&) = delete;
    ZombieGroup& operator=(const ZombieGroup&) = delete;
    ~ZombieGroup() { ::waitpid(pid_, nullptr, 0); }
    std::uint32_t group() const { return static_cast<std::uint32_t>(pid_); }

  private:
    pid_t pid_;
};

double thread_cpu_micros() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(),
                     values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

struct ScanTimes {
    std::vector<double> wall;
    std::vector<double> cpu;
};

// A scan's median wall and CPU time; with a goal, its verdict.
void report_scan(std::string_view what, const ScanTimes& times, std::optional<double> goal_micros) {
    const double wall = median(times.wall);
    const std::string verdict = goal_micros ? fmt::format("goal ≤ {:>7.0f} µs   {}", *goal_micros,
                                                          wall <= *goal_micros ? "ok" : "OVER")
                                            : std::string("(for comparison)");
    fmt::print("{:<52} {:>10.1f} µs   {}   CPU {:.1f} µs\n", what, wall, verdict,
               median(times.cpu));
}

// The group scan of the machine's /proc with at least 1,000 processes, and the same table
// reached through a link, which the readers treat as a copy and read stat file by stat file;
// the two are timed in turns, each scan alone, so both see the same load.
void scan_bench(const fs::path& dir) {
    const Sleepers sleepers(1000);
    const int processes = count_processes();
    const ZombieGroup ended;
    const fs::path linked = dir / "proc-link";
    fs::create_directory_symlink("/proc", linked);
    ScanTimes direct;
    ScanTimes by_file;
    const auto time_scan = [&](ScanTimes& times, const fs::path& root) {
        const double cpu = thread_cpu_micros();
        const auto start = Clock::now();
        if (play::process::group_alive(ended.group(), root)) {
            fmt::print(stderr, "play_bench: a live member in the ended group\n");
            std::exit(1);
        }
        times.wall.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        times.cpu.push_back(thread_cpu_micros() - cpu);
    };
    for (int round = 0; round < 200; ++round) {
        time_scan(direct, play::process::proc_root);
        time_scan(by_file, linked);
    }
    report_scan(fmt::format("group scan among {} processes (/proc)", processes), direct, 5000);
    report_scan("  the same table, every stat file read", by_file, std::nullopt);
    fmt::print("{:<52} {:>10.2f}×  CPU {:.2f}×\n", "  ratio of the two",
               median(direct.wall) / median(by_file.wall),
               median(direct.cpu) / median(by_file.cpu));
}

void heartbeat_bench(const fs::path& dir) {
    play::StoreFile file;
    for (int i = 0; i < 2000; ++i) {
        file.sessions.push_back(play::LocalSession{
            fmt::format("00000000-0000-4000-8000-{:012}", i), "game", "game-id", "device",
            1'767'225'600'000 + i, 1'767'225'700'000 + i,
            i < 1000 ? std::optional<std::int64_t>(1'767'225'800'000) : std::nullopt,
            std::nullopt});
    }
    file.running.push_back(play::RunningSession{"running", "game", "game-id", "device", 1, 1,
                                                1'767'225'600'000, 1'767'225'600'000, false,
                                                std::nullopt});
    play::SessionStore store(dir / "sessions.json");
    (void)play::sessions::save(store.path(), file);
    report("  of it: read and parse the store",
           micros_per_call(100, [&] { (void)play::sessions::load(store.path()); }), 5000);
    report("  of it: write the store as text",
           micros_per_call(100, [&] { (void)json::write(file, json::Style::pretty); }), 5000);
    std::int64_t now = 1'767'225'600'000;
    report("heartbeat, store of 1,000 + 1,000 sessions",
           micros_per_call(
               100, [&] { (void)play::sessions::heartbeat(store, "running", now += 30'000); }),
           5000);
}

// The run time the scheduler counted for every thread of the process, to the nanosecond
// (getrusage charges whole ticks to threads that a timer woke, which overstates them).
double cpu_seconds() {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        in >> ns;
        total += ns / 1e9;
    }
    return total;
}

void idle_games(const fs::path& dir, int seconds, int games) {
    auto service = play::PlayService::create(
        dir / "data", std::make_shared<play::testing::ScriptedAccess>(),
        std::make_shared<play::testing::RecordingEvents>(), auth::clock::system_clock(),
        play::testing::default_settings(dir / "data"), {"bench", std::nullopt});
    std::vector<pid_t> pids;
    for (int i = 0; i < games; ++i) {
        auto child = start_game({"--sleep-ms", std::to_string((seconds + 30) * 1000)});
        const auto pid = child.pid();
        pids.push_back(pid);
        const play::RunningSession session{fmt::format("s{}", i),
                                           fmt::format("game-{}", i),
                                           "id",
                                           "bench",
                                           static_cast<std::uint32_t>(pid),
                                           play::process::start_time(pid).value_or(0),
                                           0,
                                           0,
                                           true,
                                           std::nullopt};
        play::track(service, session, std::move(child));
    }
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double share = (cpu_seconds() - cpu_before) / wall * 100;
    fmt::print("{:<52} {:>10.4f} %    goal < {:>7.1f} %    {}\n",
               fmt::format("{} idle games, {} s, share of one core", games, seconds), share, 0.1,
               share < 0.1 ? "ok" : "OVER");
    play::shutdown(*service);
    for (const pid_t pid : pids) {
        ::kill(-pid, SIGKILL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    char pattern[] = "/tmp/play-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;

    auto live = start_game({"--sleep-ms", "600000"});
    report("look at a live child (waitpid WNOHANG)",
           micros_per_call(100'000, [&] { (void)live.try_wait(); }), 50);
    const auto pid = live.pid();
    const auto start = play::process::start_time(pid).value_or(0);
    report("look at a re-adopted game (its stat file)",
           micros_per_call(20'000, [&] { (void)(play::process::start_time(pid) == start); }), 50);
    report("look at a group whose leader is gone (its member)",
           micros_per_call(20'000,
                           [&] {
                               (void)(!play::process::start_time(-pid) &&
                                      play::process::is_member(pid, pid));
                           }),
           50);
    ::kill(pid, SIGKILL);
    scan_bench(dir);
    heartbeat_bench(dir);
    idle_games(dir, idle_seconds, 0);  // what the process costs without games
    idle_games(dir, idle_seconds, 10);
    fs::remove_all(dir);
    return 0;
}
