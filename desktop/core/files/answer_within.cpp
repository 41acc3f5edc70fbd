// Bounded touches of a folder, each on a detached helper thread.
#include "files/answer_within.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "work_on_thread.h"

namespace fsutil {

namespace detail {

namespace {

// What the waiter and the helper share; the helper keeps it alive once the waiter is gone.
// Its clock of answers and its cancellation are those of the touch's work.
struct Touching {
    // Started from within the calling thread's work, if any.
    const std::shared_ptr<StallWatch> work = StallWatch::within(StallWatch::current());
    std::mutex mutex;
    std::condition_variable_any answered;
    bool done = false;
    bool listed_stuck = false;  // the waiter gave up in time: the helper ends the folder's listing
    std::exception_ptr failure;
};

// Starts `touch` on a detached helper thread that owns what it uses; false when no thread could
// be started.
bool start_touch(const std::shared_ptr<Touching>& state,
                 const std::shared_ptr<std::function<void()>>& work,
                 std::shared_ptr<StuckFolders> stuck, std::string key) {
    try {
        // A touch made by other work is part of it: its calls are timed and refused with it.
        std::thread([state, work, stuck = std::move(stuck), key = std::move(key)] {
            pthread_setname_np(pthread_self(), "folder-touch");
            std::exception_ptr failure;
            {
                const StallWatch::OnThisThread working(state->work);
                try {
                    (*work)();
                } catch (...) {
                    failure = std::current_exception();
                }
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
        const SteadyClock::time_point last = state.work->last_answer();
        if (state.answered.wait_until(lock, stop, last + silence,
                                      [&state] { return state.done; })) {
            return Waited::done;
        }
        if (stop.stop_requested()) {
            return Waited::stopped;
        }
        if (SteadyClock::now() - state.work->last_answer() >= silence) {
            return Waited::silent;
        }
    }
}

// The end of a wait that the folder didn't answer: the touch is given up on, and a folder silent
// for the whole bound counts as stuck until the touch ends.
NoAnswer give_up(Touching& state, Waited waited, const Patience& patience, const std::string& key) {
    state.work->give_up();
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
    const std::string key = folder_key(folder);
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
    const std::string key = folder_key(folder);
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

}  // namespace fsutil
