// A disk of the machine kept at work: a small ext2 image plugged in through a loop device, into
// which a thread of its own writes and flushes a file over and over while the object lives, so
// the disk completes requests all along. For a test that another disk's work is no answer of the
// disk it watches. Needs what a DiskImage needs; `error()` says what was missing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/disk_image.h"

namespace core::testing {

class BusyDisk {
  public:
    // Its image made at `image`, plugged in at the folder `at`.
    BusyDisk(const std::filesystem::path& image, const std::filesystem::path& at)
        : disk_(DiskImage::format(image, std::uint64_t{8} << 20)) {
        if (!disk_.error().empty() || !disk_.plug(at)) {
            error_ = disk_.error();
            return;
        }
        worker_ = std::jthread([file = at / "busy"](std::stop_token stop) {
            const std::string block(std::size_t{64} << 10, 'b');
            while (!stop.stop_requested()) {
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0) {
                    return;
                }
                const bool written =
                    ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
                ::fdatasync(fd);
                ::close(fd);
                if (!written) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    const std::string& error() const { return error_; }

  private:
    DiskImage disk_;
    std::string error_;
    std::jthread worker_;  // ends before the disk is unplugged
};

}  // namespace core::testing
