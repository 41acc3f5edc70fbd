// The reference server as a child process for tests: bounded start, bounded stop.
#include "testing/refserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "json/json.h"

// Runs the node reference server as a child and takes its base URL and CA file from the one JSON
// line it prints when ready. Control goes from start to start_once, which spawns the child with a
// pipe as its standard output and reads that line under a deadline. A child that stays silent is
// described from /proc and has its stacks printed while it is still alive. The object owns the
// child's pid: a move hands it over and the destructor ends and reaps the process, so a failed
// start cleans up by leaving scope.
extern char** environ;

namespace core::testing {
namespace {

using Clock = std::chrono::steady_clock;

// `ended` covers end of file as well as a failed poll or read.
enum class LineRead { complete, timed_out, ended };

// Reads one line from `fd` until `deadline`.
LineRead read_line(int fd, Clock::time_point deadline, std::string& line) {
    char c = 0;
    while (true) {
        // Worked out anew on each pass, so neither signals nor a slow trickle of bytes stretch the
        // wait past the deadline. Less than one whole millisecond left truncates to 0 and counts
        // as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return LineRead::timed_out;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return LineRead::timed_out;
        }
        if (ready < 0) {
            return LineRead::ended;
        }
        // One byte at a time, so nothing after the newline is consumed. A closed pipe also wakes
        // poll; read then gives 0, which ends the loop even if part of a line has arrived.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1) {
            return LineRead::ended;
        }
        if (c == '\n') {
            return LineRead::complete;
        }
        line.push_back(c);
    }
}

// Gives an empty string when the file cannot be read, as when the process is already gone.
// Arguments in cmdline are separated by NUL bytes, so "node\0a.js\0" comes out as "node a.js ".
std::string read_proc(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    for (char& c : out) {
        if (c == '\0' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

// What a server that printed nothing is doing, for the log: its scheduler state, where it
// waits in the kernel and which children it has (a hung certificate command shows there).
std::string describe(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = read_proc(proc + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ") " marks its end: "42 (a) b) S 1" gives the state S.
    const auto name_end = stat.rfind(") ");
    const std::string state = name_end == std::string::npos ? "?" : stat.substr(name_end + 2, 1);
    std::string out = "state " + state + ", waiting in " + read_proc(proc + "/wchan");
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        const std::string tid = task.path().filename().string();
        if (tid != std::to_string(pid)) {
            out += "; thread " + tid + " (" + read_proc(task.path().string() + "/comm") + ") in " +
                   read_proc(task.path().string() + "/wchan");
        }
    }
    // The kernel lists the main thread's children here as pids separated by spaces; an empty text
    // simply adds nothing.
    std::istringstream children(read_proc(proc + "/task/" + std::to_string(pid) + "/children"));
    for (std::string child; children >> child;) {
        out += "; child " + child + ": " + read_proc("/proc/" + child + "/cmdline") +
               " wchan: " + read_proc("/proc/" + child + "/wchan");
    }
    return out;
}

// Starts `words` with its standard output on `out`; the posix_spawn error number, 0 on success.
int spawn_with_output(std::vector<std::string> words, int out, pid_t& pid) {
    // argv points into `words`, which is this function's own copy and so stays alive and writable
    // until the spawn is done.
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so the child keeps its standard output
    // although the pipe's own descriptors close when it starts.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    // The child starts with no signal blocked or ignored, whatever the test's thread has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

// The native stacks of a server that hangs, on the test's standard error, when gdb is there;
// bounded so a stuck debugger cannot hold the test up.
void print_stacks(pid_t pid) {
    pid_t debugger = -1;
    if (spawn_with_output({"timeout", "-s", "KILL", "30", "gdb", "-p", std::to_string(pid),
                           "-batch", "-ex", "thread apply all bt 25"},
                          STDERR_FILENO, debugger) != 0) {
        return;
    }
    // This wait has no deadline of its own: it relies on `timeout` killing gdb after 30 seconds.
    // The exit status is ignored, since the stacks are only an extra for the log.
    int status = 0;
    while (::waitpid(debugger, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string source_dir() {
    const char* dir = std::getenv("TOVRIN_SOURCE_DIR");
    return dir == nullptr ? "." : dir;
}

std::expected<RefServerProcess, std::string> RefServerProcess::start(
    const std::vector<std::string>& args, std::chrono::milliseconds startup) {
    // A start that prints nothing for half the time is described and tried once more: on a
    // loaded machine one slow start should not fail a case, and the log says what it waited on.
    auto first = start_once(args, startup / 2);
    // Only silence earns a second try; a server that ended or could not be spawned fails at once.
    // With 2000 ms the first start gets 1000 and the second the full 2000, so both together may
    // take 3000 ms plus the time for the stacks.
    if (first || first.error().kind != StartFailure::timed_out) {
        return first ? std::expected<RefServerProcess, std::string>(std::move(*first))
                     : std::unexpected(std::move(first.error().text));
    }
    std::fprintf(stderr, "reference server: %s; starting it again\n", first.error().text.c_str());
    auto second = start_once(args, startup);
    if (!second) {
        return std::unexpected(std::move(second.error().text));
    }
    return std::move(*second);
}

std::expected<RefServerProcess, RefServerProcess::StartFailure> RefServerProcess::start_once(
    const std::vector<std::string>& args, std::chrono::milliseconds startup) {
    using Failure = StartFailure;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::unexpected(Failure{Failure::other, "no pipe for the reference server"});
    }
    std::vector<std::string> words = {"node", source_dir() + "/tools/refserver"};
    words.insert(words.end(), args.begin(), args.end());
    RefServerProcess server;
    const int spawned = spawn_with_output(std::move(words), out[1], server.pid_);
    ::close(out[1]);
    if (spawned != 0) {
        // After a failed spawn the pid's content is unspecified, and the destructor must not
        // signal whatever it happens to hold.
        server.pid_ = -1;
        ::close(out[0]);
        return std::unexpected(Failure{Failure::other, "node did not start"});
    }
    std::string line;
    // The parent's write end is closed by now, so a child that dies shows as end of file at once
    // instead of using up the whole startup time.
    const LineRead got = read_line(out[0], Clock::now() + startup, line);
    ::close(out[0]);
    if (got == LineRead::timed_out) {
        // This must come before the return, which destroys `server` and so kills the process being
        // looked at.
        const std::string state = describe(server.pid_);
        std::fprintf(stderr, "reference server %d hangs; its stacks:\n", server.pid_);
        print_stacks(server.pid_);
        return std::unexpected(Failure{
            Failure::timed_out, "the reference server printed no ready line within " +
                                    std::to_string(startup.count()) + " ms (" + state + ")"});
    }
    if (got == LineRead::ended) {
        // Its standard error, already on the test's, says why.
        return std::unexpected(
            Failure{Failure::other, "the reference server ended before it was ready"});
    }
    auto ready = json::parse(line);
    // Both pointers lead into `ready`, so their strings are copied into the server before it goes
    // out of scope.
    const json::Value* base = ready && ready->is_object() ? ready->find("baseUrl") : nullptr;
    const json::Value* ca = ready && ready->is_object() ? ready->find("caFile") : nullptr;
    if (base == nullptr || !base->is_string()) {
        return std::unexpected(Failure{
            Failure::other, "the reference server's ready line is not understood: " + line});
    }
    server.base_url_ = std::string(base->as_string());
    // The CA file is optional: a ready line with only baseUrl still succeeds and leaves ca_file_
    // empty.
    if (ca != nullptr && ca->is_string()) {
        server.ca_file_ = std::string(ca->as_string());
    }
    return server;
}

// The source's pid becomes -1, so its destructor leaves the running child alone.
RefServerProcess::RefServerProcess(RefServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      base_url_(std::move(other.base_url_)),
      ca_file_(std::move(other.ca_file_)) {}

RefServerProcess& RefServerProcess::operator=(RefServerProcess&& other) noexcept {
    if (this != &other) {
        // The server held so far is ended first, or its pid would be lost. The self check above
        // keeps an object from stopping its own server.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        base_url_ = std::move(other.base_url_);
        ca_file_ = std::move(other.ca_file_);
    }
    return *this;
}

RefServerProcess::~RefServerProcess() {
    stop();
}

void RefServerProcess::stop() {
    // Also keeps kill from getting 0 or -1, which would address a whole group of processes instead
    // of one child.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (true) {
        // waitpid gives 0 while the child still runs. An error other than EINTR means there is no
        // child left to wait for, so the loop ends too.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            break;
        }
        // After 5 seconds SIGTERM is given up for SIGKILL, which cannot be caught; the blocking
        // wait then reaps the child so that no zombie stays.
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Makes a second stop do nothing; the system may give the reaped pid to another process.
    pid_ = -1;
}

}  // namespace core::testing
