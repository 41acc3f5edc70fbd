// tovrin-engine-crash: runs each swap scenario once counting its crash points, then once per
// (point, n) in a child process killed with SIGKILL at that point's n-th hit, from a fresh
// fixture; runs recovery in a new process; and checks what a crash may leave: every manifest
// path holds exactly the old or exactly the new build and installed.json names that build,
// files of neither build are untouched, nothing outside the game folder changed, and no journal
// or backup is left unless recovery reported an error.
//
//   tovrin-engine-crash [--subset] [--scenario NAME] [--verbose]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "install/crash_point.h"
#include "install/state.h"
#include "install/swap.h"
#include "install_testing/fixture.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using install::fixture::Build;
using install::fixture::BuildFile;
using install::fixture::make_build;
using install::fixture::put_file;

constexpr std::string_view slug = "star-fox-2";

struct Scenario {
    std::string name;
    std::optional<Build> old_build;  // none: a fresh install
    Build new_build;
};

std::vector<Scenario> scenarios() {
    using install::fixture::build_id;
    const auto b = [](int id, std::vector<BuildFile> files) {
        return make_build(slug, build_id(id), std::move(files));
    };
    std::vector<Scenario> list;
    list.push_back({"fresh-install", std::nullopt,
                    b(2, {{"game", "new game"}, {"data/a.pak", "a"}, {"data/sub/b.pak", "b"}})});
    list.push_back({"update-with-moves",
                    b(1, {{"game", "old game"},
                          {"data/a.pak", "aaaa"},
                          {"data/keep", "keep"},
                          {"lib/x.so", "old x"}}),
                    b(2, {{"game", "new game"},
                          {"moved/a.pak", "aaaa"},
                          {"data/keep", "keep"},
                          {"lib/x.so", "new x"},
                          {"lib/y.so", "y"}})});
    list.push_back({"removals",
                    b(1, {{"game", "old game"}, {"a/b/c", "c"}, {"a/d", "d"}, {"e", "e"}}),
                    b(2, {{"game", "new game"}})});
    list.push_back({"file-to-folder", b(1, {{"game", "old"}, {"data", "a file"}}),
                    b(2, {{"game", "new"}, {"data/x", "in a folder"}})});
    list.push_back({"folder-to-file", b(1, {{"game", "old"}, {"data/x", "in a folder"}}),
                    b(2, {{"game", "new"}, {"data", "a file"}})});
    return list;
}

// A fresh library folder with the old build installed, user files, a sentinel tree outside the
// game folder with a link to it from inside, and the new build staged.
struct Fixture {
    TempDir tmp;
    fs::path game = tmp / "library" / std::string(slug);
    fs::path outside = tmp / "outside";
    install::Journal journal;

    explicit Fixture(const Scenario& s) {
        fs::create_directories(game);
        put_file(outside / "sentinel.txt", "outside");
        put_file(outside / "deep" / "file", "deep");
        if (s.old_build) {
            install::fixture::install_directly(game, *s.old_build);
        }
        put_file(game / "saves" / "user.sav", "user save");
        fs::create_directory_symlink(outside, game / "userlink");
        journal = install::fixture::stage(game, s.new_build, s.old_build ? &*s.old_build : nullptr,
                                          "100-1-1");
    }
};

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        files[rel] = it->is_symlink()     ? "-> " + fs::read_symlink(it->path()).string()
                     : it->is_directory() ? "<dir>"
                                          : read_file(it->path());
    }
    return files;
}

// What stands at a path: its content, "<dir>", "<link>" or none.
std::optional<std::string> at(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return std::nullopt;
    }
    if (status.type() == fs::file_type::symlink) {
        return "<link>";
    }
    if (status.type() == fs::file_type::directory) {
        return "<dir>";
    }
    return read_file(path);
}

// The problems of a recovered folder; empty when it is sound.
std::vector<std::string> check(const Scenario& s, const Fixture& f, bool recovery_failed,
                               const std::map<std::string, std::string>& outside_before) {
    std::vector<std::string> problems;
    const auto swap_id = install::state::swap_id(f.game);
    const bool committed = swap_id == f.journal.swapId;
    const Build* expected = committed ? &s.new_build : (s.old_build ? &*s.old_build : nullptr);
    const Build* other = committed ? (s.old_build ? &*s.old_build : nullptr) : &s.new_build;

    if (expected == nullptr) {
        if (install::state::exists(f.game)) {
            problems.push_back("installed.json exists after a rolled-back fresh install");
        }
    } else {
        auto loaded = install::state::read(install::production_keys(), f.game, slug);
        if (!loaded) {
            problems.push_back("installed state: " + loaded.error().message());
        } else if (loaded->state.buildId != expected->manifest.buildId) {
            problems.push_back("installed.json names " + loaded->state.buildId);
        }
    }
    std::set<std::string> expected_paths;
    if (expected != nullptr) {
        for (const auto& file : expected->files) {
            expected_paths.insert(file.path);
            if (at(f.game / file.path) != file.content) {
                problems.push_back(fmt::format("{} is not the {} build's file", file.path,
                                               committed ? "new" : "old"));
            }
        }
    }
    if (other != nullptr) {
        for (const auto& file : other->files) {
            if (expected_paths.contains(file.path)) {
                continue;
            }
            const auto found = at(f.game / file.path);
            if (found && found != "<dir>") {
                problems.push_back(file.path + " of the other build is still there");
            }
        }
    }
    if (at(f.game / "saves" / "user.sav") != "user save") {
        problems.push_back("the user's save changed");
    }
    if (at(f.game / "userlink") != "<link>" || fs::read_symlink(f.game / "userlink") != f.outside) {
        problems.push_back("the user's link changed");
    }
    if (snapshot(f.outside) != outside_before) {
        problems.push_back("something outside the game folder changed");
    }
    if (!recovery_failed) {
        for (const char* name : {"journal.json", "backup"}) {
            if (fs::exists(f.game / ".tovrin" / name)) {
                problems.push_back(fmt::format(".tovrin/{} left after a clean recovery", name));
            }
        }
    }
    return problems;
}

enum class Ended { finished, failed, killed };

// Runs `work` in a child process, armed to die at (point, n) when a point is given.
Ended in_child(const std::string& point, std::size_t n, const std::function<bool()>& work) {
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return Ended::failed;
    }
    if (pid == 0) {
        install::crash::reset();
        if (!point.empty()) {
            install::crash::arm(point, n);
        }
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return Ended::killed;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ended::finished : Ended::failed;
}

// Each point with the number of times it is hit, in order of first hit.
std::vector<std::pair<std::string, std::size_t>> count(const std::vector<std::string>& hits) {
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const auto& hit : hits) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == hit; });
        if (it == counts.end()) {
            counts.emplace_back(hit, 1);
        } else {
            ++it->second;
        }
    }
    return counts;
}

// The (point, n) pairs to try: every hit, or in the subset the first and last of each point.
std::vector<std::pair<std::string, std::size_t>> targets(const std::vector<std::string>& hits,
                                                         bool subset) {
    std::vector<std::pair<std::string, std::size_t>> list;
    for (const auto& [point, times] : count(hits)) {
        for (std::size_t n = 1; n <= times; ++n) {
            if (!subset || n == 1 || n == times) {
                list.emplace_back(point, n);
            }
        }
    }
    return list;
}

struct Tally {
    int runs = 0;
    int failures = 0;
};

bool apply(const Fixture& f) {
    return install::swap::apply(f.game, f.journal).has_value();
}
bool recover(const Fixture& f) {
    return install::swap::recover(f.game).has_value();
}

// Crashes (p1, n1) in the swap, optionally crashes (p2, n2) in the first recovery, then
// recovers in a new process and checks.
void run_one(const Scenario& s, const std::pair<std::string, std::size_t>& first,
             const std::optional<std::pair<std::string, std::size_t>>& second, bool verbose,
             Tally& tally) {
    Fixture f(s);
    const auto outside_before = snapshot(f.outside);
    std::string label = fmt::format("{} {}#{}", s.name, first.first, first.second);
    std::vector<std::string> problems;
    if (in_child(first.first, first.second, [&] { return apply(f); }) != Ended::killed) {
        problems.push_back("the swap was not killed at its point");
    }
    if (second) {
        label += fmt::format(" then {}#{}", second->first, second->second);
        if (in_child(second->first, second->second, [&] { return recover(f); }) != Ended::killed) {
            problems.push_back("the recovery was not killed at its point");
        }
    }
    const Ended recovered = in_child("", 0, [&] { return recover(f); });
    const auto found = check(s, f, recovered != Ended::finished, outside_before);
    problems.insert(problems.end(), found.begin(), found.end());
    ++tally.runs;
    if (!problems.empty()) {
        ++tally.failures;
        std::cout << "FAIL " << label << ": " << fmt::format("{}", fmt::join(problems, "; "))
                  << "\n";
    } else if (verbose) {
        std::cout << "ok   " << label << "\n";
    }
}

// The points one run hits, counted in a child that reports them through a pipe.
std::vector<std::string> hits_of(
    const Scenario& s, const std::optional<std::pair<std::string, std::size_t>>& crash_first) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    Fixture f(s);
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (crash_first) {
            // The swap dies in a grandchild; this child then counts its recovery.
            if (in_child(crash_first->first, crash_first->second, [&] { return apply(f); }) !=
                Ended::killed) {
                ::_exit(2);
            }
            install::crash::reset();
            static_cast<void>(recover(f));
        } else {
            install::crash::reset();
            static_cast<void>(apply(f));
        }
        std::string text;
        for (const auto& hit : install::crash::hits()) {
            text += hit + "\n";
        }
        const bool written =
            ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> hits;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        hits.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return hits;
}

}  // namespace

int main(int argc, char** argv) {
    bool subset = false;
    bool verbose = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--subset") {
            subset = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--scenario" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::cerr << "usage: tovrin-engine-crash [--subset] [--scenario NAME] [--verbose]\n";
            return 2;
        }
    }
    Tally tally;
    for (const Scenario& s : scenarios()) {
        if (!only.empty() && s.name != only) {
            continue;
        }
        const auto swap_points = hits_of(s, std::nullopt);
        if (swap_points.empty()) {
            std::cout << "FAIL " << s.name << ": no crash point was hit\n";
            ++tally.failures;
            continue;
        }
        for (const auto& first : targets(swap_points, subset)) {
            run_one(s, first, std::nullopt, verbose, tally);
        }
        // A rollback interrupted by a second crash: the swap dies after its moves began, and
        // the recovery dies at each of its own points.
        if (subset && s.name != "update-with-moves" && s.name != "folder-to-file") {
            continue;
        }
        for (const auto& first : targets(swap_points, subset)) {
            if (!first.first.starts_with("op.") && !first.first.starts_with("remove.")) {
                continue;
            }
            for (const auto& second : targets(hits_of(s, first), subset)) {
                if (second.first.starts_with("rollback.")) {
                    run_one(s, first, second, verbose, tally);
                }
            }
        }
    }
    std::cout << fmt::format("{} crash runs, {} failed\n", tally.runs, tally.failures);
    return tally.failures == 0 && tally.runs > 0 ? 0 : 1;
}
