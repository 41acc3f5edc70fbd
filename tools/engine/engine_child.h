// For the driver's tests: tovrin-engine run as a child process, its standard output collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit by itself
    std::string out;  // what it wrote on standard output
};

// Runs the driver with `args` (standard error dropped); with `kill_after`, kills it with SIGKILL
// after that long.
inline Ran run_engine(const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> kill_after = std::nullopt) {
    std::vector<std::string> argv{TOVRIN_ENGINE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& arg : argv) {
        raw.push_back(arg.data());
    }
    raw.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Ran ran;
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return ran;
    }
    if (kill_after) {
        std::this_thread::sleep_for(*kill_after);
        ::kill(pid, SIGKILL);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        ran.status = WEXITSTATUS(status);
    }
    return ran;
}

}  // namespace engine_test
