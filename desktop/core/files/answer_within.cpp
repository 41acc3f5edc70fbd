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

bool StuckFolders::glanced(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    return glanced_.contains(key_of(folder));
}

void StuckFolders::add_glanced(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++glanced_[key];
}

void StuckFolders::remove_glanced(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto found = glanced_.find(key); found != glanced_.end() && --found->second == 0) {
        glanced_.erase(found);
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

// Starts `touch` on a detached helper thread that owns what it uses; false when no thread could
// be started.
bool start_touch(const std::shared_ptr<Touching>& state,
                 const std::shared_ptr<std::function<void()>>& work,
                 std::shared_ptr<StuckFolders> stuck, std::string key) {
    if (current_touch != nullptr) {
        state->outer = current_touch->shared_from_this();
    }
    try {
        std::thread([state, work, stuck = std::move(stuck), key = std::move(key)] {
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
        return false;
    }
    return true;
}

enum class Waited { done, stopped, silent };

// Waits while the touch keeps answering, until it is done, `stop` is requested or it has been
// silent for `silence`.
Waited wait_while_answering(Touching& state, std::unique_lock<std::mutex>& lock,
                            const std::stop_token& stop, std::chrono::milliseconds silence) {
    for (;;) {
        const SteadyClock::time_point last{SteadyClock::duration(state.last_answer.load())};
        if (state.answered.wait_until(lock, stop, last + silence,
                                      [&state] { return state.done; })) {
            return Waited::done;
        }
        if (stop.stop_requested()) {
            return Waited::stopped;
        }
        const SteadyClock::time_point latest{SteadyClock::duration(state.last_answer.load())};
        if (SteadyClock::now() - latest >= silence) {
            return Waited::silent;
        }
    }
}

// The end of a wait that the folder didn't answer: the touch is given up on, and a folder silent
// for the whole bound counts as stuck until the touch ends.
NoAnswer give_up(Touching& state, Waited waited, const Patience& patience, const std::string& key) {
    state.given_up = true;
    if (waited == Waited::stopped) {
        return NoAnswer::stopped;
    }
    if (patience.stuck) {
        patience.stuck->add(key);
        state.listed_stuck = true;
    }
    return NoAnswer::timed_out;
}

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
    if (!start_touch(state, work, patience.stuck, key)) {
        // No thread to spare: the touch runs here, unbounded, as it did before there were helpers.
        (*work)();
        return {};
    }
    // Waited for while the folder keeps answering: the bound counts from its last answer.
    std::unique_lock lock(state->mutex);
    const Waited waited = wait_while_answering(*state, lock, patience.stop, patience.bound);
    if (waited != Waited::done) {
        return std::unexpected(give_up(*state, waited, patience, key));
    }
    if (state->failure) {
        std::rethrow_exception(state->failure);
    }
    return {};
}

bool glance_at_touch(const Patience& patience, std::chrono::milliseconds glance,
                     const std::filesystem::path& folder, std::function<void()> touch) {
    if (patience.stop.stop_requested() ||
        (patience.stuck && (patience.stuck->contains(folder) || patience.stuck->glanced(folder)))) {
        return false;
    }
    const std::string key = key_of(folder);
    auto state = std::make_shared<Touching>();
    auto work = std::make_shared<std::function<void()>>(std::move(touch));
    if (!start_touch(state, work, patience.stuck, key)) {
        return false;
    }
    std::unique_lock lock(state->mutex);
    const Waited glanced =
        wait_while_answering(*state, lock, patience.stop, std::min(glance, patience.bound));
    if (glanced == Waited::done) {
        if (state->failure) {
            std::rethrow_exception(state->failure);
        }
        return true;
    }
    if (glanced == Waited::stopped || glance >= patience.bound) {
        give_up(*state, glanced, patience, key);
        return false;
    }
    lock.unlock();
    // The rest of the wait, so that a folder silent for the bound counts as stuck for later
    // touches; the thread owns what it uses. Meanwhile later glances give up at once.
    if (patience.stuck) {
        patience.stuck->add_glanced(key);
    }
    try {
        std::thread([state, patience, key] {
            pthread_setname_np(pthread_self(), "folder-wait");
            std::unique_lock rest(state->mutex);
            const Waited waited = wait_while_answering(*state, rest, patience.stop, patience.bound);
            if (waited != Waited::done) {
                give_up(*state, waited, patience, key);
            }
            if (patience.stuck) {
                patience.stuck->remove_glanced(key);
            }
        }).detach();
    } catch (const std::system_error&) {
        // The touch goes on unwatched; the folder is not marked.
        if (patience.stuck) {
            patience.stuck->remove_glanced(key);
        }
    }
    return false;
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
