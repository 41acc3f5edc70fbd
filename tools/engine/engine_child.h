// For the driver's tests: tovrin-engine run as a child process, its standard output collected,
// or started to run on beside the test with its output in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace engine_test {

// The driver's command line with `args`, as execv takes it.
class EngineArgv {
  public:
    explicit EngineArgv(const std::vector<std::string>& args) : text_{TOVRIN_ENGINE_BIN} {
        text_.insert(text_.end(), args.begin(), args.end());
        for (auto& arg : text_) {
            raw_.push_back(arg.data());
        }
        raw_.push_back(nullptr);
    }
    const char* path() const { return raw_[0]; }
    char* const* data() const { return raw_.data(); }

  private:
    std::vector<std::string> text_;
    std::vector<char*> raw_;
};

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit by itself
    std::string out;  // what it wrote on standard output
};

// Runs the driver with `args` (standard error dropped); with `kill_after`, kills it with SIGKILL
// after that long.
inline Ran run_engine(const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> kill_after = std::nullopt) {
    EngineArgv argv(args);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(argv.path(), argv.data());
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

// The driver running beside the test, its standard output and error written to `out` and
// `err`. Killed (SIGKILL) and reaped when dropped while it still runs.
class Started {
  public:
    Started(const std::vector<std::string>& args, std::filesystem::path out,
            std::filesystem::path err)
        : out_(std::move(out)), err_(std::move(err)) {
        EngineArgv argv(args);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            ::execv(argv.path(), argv.data());
            ::_exit(127);
        }
    }
    ~Started() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, sig);
        }
    }
    // True once standard error holds `text`; false when the driver ended without writing it or
    // `bound` passed.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(text) != std::string::npos) {
                return true;
            }
            int status = 0;
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (status_) {
                return err().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits for the end: the exit status, -1 when it did not exit by itself.
    int wait() {
        if (!status_ && pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_.value_or(-1);
    }
    // Waits up to `bound` for the end: the exit status (-1 when it did not exit by itself), none
    // while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!status_ && pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return status_;
    }
    std::string out() const { return contents(out_); }
    std::string err() const { return contents(err_); }

  private:
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace engine_test
