// For tests of what reads a file by name: a named pipe in the file's place. A reader that
// waits on the pipe is the fault under test; the watch lets such a reader go after a bound
// (it opens and closes the writing end) and remembers that it had to, so the test ends and
// fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace core::testing {

class FifoInPlace {
  public:
    // Creates the missing folders and the pipe at `path`.
    explicit FifoInPlace(std::filesystem::path path) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::create_directories(path_.parent_path(), ignored);
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    }
    ~FifoInPlace() {
        settle();
        release();
    }
    FifoInPlace(const FifoInPlace&) = delete;
    FifoInPlace& operator=(const FifoInPlace&) = delete;

    bool made() const { return made_; }
    const std::filesystem::path& path() const { return path_; }

    // From now until `settle`, once `limit` has passed, every reader waiting on the pipe is
    // let go.
    void watch(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        watcher_ = std::jthread([this, limit](std::stop_token stop) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!stop.stop_requested()) {
                if (std::chrono::steady_clock::now() > deadline && release()) {
                    stuck_ = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    // Ends the watch. True when no reader was waiting on the pipe at any point the watch
    // looked, nor is now.
    bool settle() {
        watcher_ = std::jthread();
        if (release()) {
            stuck_ = true;
        }
        return !stuck_;
    }

  private:
    // Opening the writing end without waiting succeeds only while a reader has the pipe open
    // or waits to open it; the reader then sees the end of the file.
    bool release() const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
        ::close(fd);
        return pipe;
    }

    std::filesystem::path path_;
    bool made_ = false;
    std::atomic<bool> stuck_{false};
    std::jthread watcher_;
};

}  // namespace core::testing
