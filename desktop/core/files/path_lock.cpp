/*
 * Keeps one mutex per key in a process-wide map, with a count of its holders and waiters, so that
 * the last one to leave erases the entry.
 */
#include "files/path_lock.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace fsutil {

namespace detail {

struct PathLockEntry {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by the registry mutex
};

}  // namespace detail

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, detail::PathLockEntry> entries;  // nodes never move
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

PathLock::PathLock(std::string key) : key_(std::move(key)) {
    Registry& reg = registry();
    {
        std::lock_guard guard(reg.mutex);
        // A new key gets its entry here. Counted before the registry mutex is released, it can't
        // be erased by a leaving holder while this thread waits.
        entry_ = &reg.entries[key_];
        ++entry_->users;
    }
    // Taken outside the registry mutex, or a wait for one key would block the users of all others.
    entry_->mutex.lock();
}

PathLock::~PathLock() {
    entry_->mutex.unlock();
    Registry& reg = registry();
    std::lock_guard guard(reg.mutex);
    if (--entry_->users == 0) {
        reg.entries.erase(key_);
    }
}

}  // namespace fsutil
