// fsutil::FileLock: an advisory lock between processes on a lock file, held for as long as the
// object lives or until it is released. Two holders never overlap, in two processes or in one:
// the lock (flock) belongs to the open file, not to the process, and no child process inherits
// it. The file holds nothing and stays when its holder has gone.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <system_error>

#include "files/unique_fd.h"

namespace fsutil {

class FileLock {
  public:
    // Takes the lock on `path`, made when missing (its folder must exist). Whatever stands at
    // the name and is no regular file (a link, a named pipe, an empty folder) is removed and a
    // file made in its place; a link's target is left alone. While another holds the lock it
    // looks again until `wait` has passed or `stop` is requested, then gives up with
    // `held_elsewhere()`.
    static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                            std::chrono::milliseconds wait,
                                                            std::stop_token stop = {});
    // The error of `acquire` while another holds the lock.
    static std::error_code held_elsewhere();

    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;

    // Lets go of the lock now, not when the object goes or the process ends: a process whose end
    // is held up (a thread waiting in a drive that doesn't answer keeps its open files) holds no
    // one else up. Nothing is held after; a second call does nothing.
    void release();

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace fsutil
