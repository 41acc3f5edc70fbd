// Bounded touches of a folder, each on a detached helper thread.
#include "files/answer_within.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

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

StuckFolders::Hold::Hold(std::shared_ptr<StuckFolders> stuck, const std::filesystem::path& folder)
    : stuck_(std::move(stuck)), key_(key_of(folder)) {
    if (stuck_) {
        stuck_->add(key_);
    }
}

StuckFolders::Hold& StuckFolders::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        if (stuck_) {
            stuck_->remove(key_);
        }
        stuck_ = std::move(other.stuck_);
        key_ = std::move(other.key_);
    }
    return *this;
}

StuckFolders::Hold::~Hold() {
    if (stuck_) {
        stuck_->remove(key_);
    }
}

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

using SteadyClock = std::chrono::steady_clock;

std::int64_t now_ticks() noexcept {
    return SteadyClock::now().time_since_epoch().count();
}

// What the waiter and the helper share; the helper keeps it alive once the waiter is gone.
struct Touching : std::enable_shared_from_this<Touching> {
    std::mutex mutex;
    std::condition_variable_any answered;
    bool done = false;
    bool listed_stuck = false;  // the waiter gave up in time: the helper ends the folder's listing
    std::exception_ptr failure;
    // Read by the waiter and set by the work without the mutex: they change at every step.
    std::atomic<std::int64_t> last_answer{now_ticks()};
    std::atomic<bool> given_up{false};
    // The touch this one was started from, whose caller waits on its answers too.
    std::shared_ptr<Touching> outer;
};

// The touch whose work runs on this thread, if any.
thread_local Touching* current_touch = nullptr;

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
    if (current_touch != nullptr) {
        state->outer = current_touch->shared_from_this();
    }
    auto work = std::make_shared<std::function<void()>>(std::move(touch));
    try {
        std::thread([state, work, stuck = patience.stuck, key] {
            pthread_setname_np(pthread_self(), "folder-touch");
            current_touch = state.get();
            std::exception_ptr failure;
            try {
                (*work)();
            } catch (...) {
                failure = std::current_exception();
            }
            current_touch = nullptr;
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
    // Waited for while the folder keeps answering: the bound counts from its last answer.
    std::unique_lock lock(state->mutex);
    for (;;) {
        const SteadyClock::time_point last{SteadyClock::duration(state->last_answer.load())};
        if (state->answered.wait_until(lock, patience.stop, last + patience.bound,
                                       [&state] { return state->done; })) {
            break;
        }
        if (patience.stop.stop_requested()) {
            state->given_up = true;
            return std::unexpected(NoAnswer::stopped);
        }
        const SteadyClock::time_point latest{SteadyClock::duration(state->last_answer.load())};
        if (SteadyClock::now() - latest >= patience.bound) {
            state->given_up = true;
            if (patience.stuck) {
                patience.stuck->add(key);
                state->listed_stuck = true;
            }
            return std::unexpected(NoAnswer::timed_out);
        }
    }
    if (state->failure) {
        std::rethrow_exception(state->failure);
    }
    return {};
}

}  // namespace detail

void answered() noexcept {
    if (detail::current_touch == nullptr) {
        return;
    }
    const std::int64_t now = detail::now_ticks();
    for (detail::Touching* touch = detail::current_touch; touch != nullptr;
         touch = touch->outer.get()) {
        touch->last_answer.store(now, std::memory_order_relaxed);
    }
}

bool given_up() noexcept {
    for (detail::Touching* touch = detail::current_touch; touch != nullptr;
         touch = touch->outer.get()) {
        if (touch->given_up.load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace fsutil
