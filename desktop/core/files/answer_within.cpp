// Bounded touches of a folder, each on a detached helper thread.
#include "files/answer_within.h"

#include <pthread.h>

#include <condition_variable>
#include <system_error>
#include <thread>

namespace fsutil {

namespace {

// The folder however it is spelled: "/a/b/", "/a//b" and "/a/c/../b" are "/a/b".
std::string key_of(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal.string();
}

}  // namespace

bool StuckFolders::contains(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    return stuck_.contains(key_of(folder));
}

void StuckFolders::add(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++stuck_[key];
}

void StuckFolders::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto found = stuck_.find(key); found != stuck_.end() && --found->second == 0) {
        stuck_.erase(found);
    }
}

namespace detail {

namespace {

// What the waiter and the helper share; the helper keeps it alive once the waiter is gone.
struct Touching {
    std::mutex mutex;
    std::condition_variable_any answered;
    bool done = false;
    bool listed_stuck = false;  // the waiter gave up in time: the helper ends the folder's listing
    std::exception_ptr failure;
};

}  // namespace

std::expected<void, NoAnswer> wait_for_touch(const Patience& patience,
                                             const std::filesystem::path& folder,
                                             std::function<void()> touch) {
    if (patience.stop.stop_requested()) {
        return std::unexpected(NoAnswer::stopped);
    }
    // An earlier touch of the folder is still stuck: this one would be stuck behind it.
    if (patience.stuck && patience.stuck->contains(folder)) {
        return std::unexpected(NoAnswer::timed_out);
    }
    const std::string key = key_of(folder);
    auto state = std::make_shared<Touching>();
    auto work = std::make_shared<std::function<void()>>(std::move(touch));
    try {
        std::thread([state, work, stuck = patience.stuck, key] {
            pthread_setname_np(pthread_self(), "folder-touch");
            std::exception_ptr failure;
            try {
                (*work)();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->failure = failure;
            if (state->listed_stuck) {
                stuck->remove(key);
            }
            state->answered.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the touch runs here, unbounded, as it did before there were helpers.
        (*work)();
        return {};
    }
    std::unique_lock lock(state->mutex);
    if (!state->answered.wait_for(lock, patience.stop, patience.bound,
                                  [&state] { return state->done; })) {
        if (patience.stop.stop_requested()) {
            return std::unexpected(NoAnswer::stopped);
        }
        if (patience.stuck) {
            patience.stuck->add(key);
            state->listed_stuck = true;
        }
        return std::unexpected(NoAnswer::timed_out);
    }
    if (state->failure) {
        std::rethrow_exception(state->failure);
    }
    return {};
}

}  // namespace detail

}  // namespace fsutil
