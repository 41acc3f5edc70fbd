// tovrin-test-game: a stand-in game for the play tests. In this order it can ignore SIGTERM,
// describe the process it finds itself in, wait for signs and write files (in the order given),
// fork a child that outlives it in the same process group, sleep, and exit with a given code.
// Unknown arguments are ignored, as a game ignores what it does not understand.
//   --ignore-term            ignore SIGTERM
//   --dump FILE              JSON: argv, env, cwd, pid, pgid, fds (number → link target),
//                            sigBlk and sigIgn (hex masks of /proc/self/status)
//   --await FILE             wait until FILE exists (at most 60 s), as a game waits for the
//                            player before it saves
//   --write PATH=TEXT        write TEXT to PATH, making its missing folders as games do
//   --child-sleep-ms N       fork a child that sleeps N ms, then exits 0
//   --sleep-ms N             sleep N ms
//   --exit N                 exit with code N (0 by default)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.h"

extern char** environ;

namespace {

struct Options {
    bool ignore_term = false;
    std::optional<std::string> dump;
    // A wait (empty text) or a write, in the order given.
    struct Step {
        std::string path;
        std::optional<std::string> text;
    };
    std::vector<Step> steps;
    std::optional<long> child_sleep_ms;
    std::optional<long> sleep_ms;
    int exit_code = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--ignore-term") {
            o.ignore_term = true;
        } else if (arg == "--dump" && has_value) {
            o.dump = argv[++i];
        } else if (arg == "--await" && has_value) {
            o.steps.push_back({argv[++i], std::nullopt});
        } else if (arg == "--write" && has_value) {
            const std::string spec = argv[++i];
            const auto eq = spec.find('=');
            if (eq != std::string::npos) {
                o.steps.push_back({spec.substr(0, eq), spec.substr(eq + 1)});
            }
        } else if (arg == "--child-sleep-ms" && has_value) {
            o.child_sleep_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--sleep-ms" && has_value) {
            o.sleep_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--exit" && has_value) {
            o.exit_code = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        }
    }
    return o;
}

std::string status_field(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            const auto start = line.find_first_not_of(" \t", key.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

json::Value descriptors() {
    json::Object fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return json::Value(std::move(fds));
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) {
            continue;
        }
        char target[4096];
        const ssize_t n = ::readlinkat(own, name.c_str(), target, sizeof target - 1);
        fds.insert_or_assign(name, json::Value(std::string_view(target, n > 0 ? n : 0)));
    }
    ::closedir(dir);
    return json::Value(std::move(fds));
}

void dump(const std::string& file, int argc, char** argv) {
    json::Array args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(json::Value(argv[i]));
    }
    json::Object env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const auto eq = entry.find('=');
        env.insert_or_assign(
            entry.substr(0, eq),
            json::Value(eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1)));
    }
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        cwd[0] = '\0';
    }
    json::Object out;
    out.insert_or_assign("argv", json::Value(std::move(args)));
    out.insert_or_assign("env", json::Value(std::move(env)));
    out.insert_or_assign("cwd", json::Value(cwd));
    out.insert_or_assign("pid", json::Value(static_cast<std::int64_t>(::getpid())));
    out.insert_or_assign("pgid", json::Value(static_cast<std::int64_t>(::getpgrp())));
    out.insert_or_assign("fds", descriptors());
    out.insert_or_assign("sigBlk", json::Value(status_field("SigBlk")));
    out.insert_or_assign("sigIgn", json::Value(status_field("SigIgn")));
    // Written aside and renamed, so a reader never sees half of it.
    const std::string partial = file + ".partial";
    std::ofstream(partial) << json::write_value(json::Value(std::move(out)));
    std::rename(partial.c_str(), file.c_str());
}

void sleep_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.ignore_term) {
        ::signal(SIGTERM, SIG_IGN);
    }
    if (o.dump) {
        dump(*o.dump, argc, argv);
    }
    for (const auto& [path, text] : o.steps) {
        if (!text) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
                sleep_ms(10);
            }
            continue;
        }
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        std::ofstream(path) << *text;
    }
    if (o.child_sleep_ms) {
        const pid_t child = ::fork();
        if (child == 0) {
            sleep_ms(*o.child_sleep_ms);
            ::_exit(0);
        }
    }
    if (o.sleep_ms) {
        sleep_ms(*o.sleep_ms);
    }
    return o.exit_code;
}
