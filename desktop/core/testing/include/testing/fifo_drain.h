// For tests of what writes a file by name: a named pipe left at the name. A writer that opens
// the pipe waits for a reader, which is the fault under test; once a bound has passed, the drain
// opens the pipe and reads it empty until the test settles, so such a writer goes on (its flush
// then fails on the pipe) and the test fails instead of hanging.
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

class FifoDrain {
  public:
    // Creates the missing folders and the pipe at `path`.
    explicit FifoDrain(std::filesystem::path path) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::create_directories(path_.parent_path(), ignored);
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    }
    ~FifoDrain() { settle(); }
    FifoDrain(const FifoDrain&) = delete;
    FifoDrain& operator=(const FifoDrain&) = delete;

    bool made() const { return made_; }

    // From now until `settle`: once `limit` has passed, a pipe still at the name is opened and
    // whatever is written into it is read and dropped.
    void watch(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        drainer_ = std::jthread([this, limit](std::stop_token stop) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            int fd = -1;
            char buffer[65536];
            while (!stop.stop_requested()) {
                if (fd < 0 && std::chrono::steady_clock::now() > deadline) {
                    fd = open_pipe();
                }
                while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }

    // Ends the watch. True when the drain never had to open the pipe.
    bool settle() {
        drainer_ = std::jthread();
        return !opened_;
    }

  private:
    // Reading and writing, so opening never waits and a writer never finds the pipe without a
    // reader (which would end it with SIGPIPE); without waiting, so reads stop when it is empty.
    int open_pipe() {
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            opened_ = true;
            return fd;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }

    std::filesystem::path path_;
    bool made_ = false;
    std::atomic<bool> opened_{false};
    std::jthread drainer_;
};

}  // namespace core::testing
