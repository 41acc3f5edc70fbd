// A process-wide lock per file path: writers of one file take turns, writers of different
// files never wait for each other. Entries live only while someone holds or waits for them.
#pragma once

#include <string>

namespace fsutil {

namespace detail {
struct PathLockEntry;
}

class PathLock {
  public:
    // Blocks until no other holder of the same key remains.
    explicit PathLock(std::string key);
    ~PathLock();
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

  private:
    std::string key_;
    detail::PathLockEntry* entry_;
};

}  // namespace fsutil
