// Touches of a folder that may not answer: a network share whose server went down, a FUSE drive
// whose daemon hangs. A call into such a folder blocks in the kernel where nothing can cancel it,
// so each touch runs on a helper thread of its own that owns copies of what it needs, and the
// caller stops waiting once the folder has been silent for a bound or once asked to stop. Silent
// means no step answered: the work says `answered()` after each step (a block read or written, an
// entry listed, a file opened or renamed), so a slow share that keeps answering is waited for
// however long the work takes. The helper may stay stuck; it holds no lock and nothing that goes
// away, and once given up on it makes no drive call more (each is refused, stall_watch.h) and
// sees `given_up()`. While it is stuck, later touches of the same folder give up at once instead
// of waiting the bound again, when the callers share one `StuckFolders` (stuck_folders.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "files/stall_watch.h"
#include "files/stuck_folders.h"

namespace fsutil {

// Why a touch gave no answer.
enum class NoAnswer {
    timed_out,  // the folder did not answer within the bound, or an earlier touch is still stuck
    stopped,    // the caller's stop was requested first
};

// How long a touch waits for the folder's next answer: long enough for a disk that spins up or a
// slow share, so a healthy drive is never taken for one that doesn't answer.
inline constexpr std::chrono::milliseconds default_answer_wait = std::chrono::seconds(30);

struct Patience {
    std::chrono::milliseconds bound = default_answer_wait;  // of silence, not of the whole work
    std::stop_token stop;                 // ends the wait early: the exit, a job's pause
    std::shared_ptr<StuckFolders> stuck;  // none: every touch waits its own bound
};

// How long a look whose answer is only wanted (a listing's figures, a folder's resolved path for
// a comparison) waits for a folder that is silent: a drive that answers answers well within it.
inline constexpr std::chrono::milliseconds glance_wait = std::chrono::seconds(2);

namespace detail {
// Runs `touch` on a helper thread and waits for it as `answer_within` says; run here when no
// thread can be started. An exception of the touch is thrown here once it answered.
std::expected<void, NoAnswer> wait_for_touch(const Patience& patience,
                                             const std::filesystem::path& folder,
                                             std::function<void()> touch);
// The same for `glance_at`: true when the touch ended, false past the glance.
bool glance_at_touch(const Patience& patience, std::chrono::milliseconds glance,
                     const std::filesystem::path& folder, std::function<void()> touch);
}  // namespace detail

// `touch()`'s result, when the folder never stays silent for the patience's bound; the touch works
// on `folder` and must own copies of everything it uses (capture by value, shared pointers for
// shared things).
template <class Touch>
std::expected<std::invoke_result_t<Touch&>, NoAnswer> answer_within(
    const Patience& patience, const std::filesystem::path& folder, Touch touch) {
    using Result = std::invoke_result_t<Touch&>;
    if constexpr (std::is_void_v<Result>) {
        return detail::wait_for_touch(patience, folder, std::move(touch));
    } else {
        auto result = std::make_shared<std::optional<Result>>();
        auto answered = detail::wait_for_touch(
            patience, folder,
            [result, touch = std::move(touch)]() mutable { result->emplace(touch()); });
        if (!answered) {
            return std::unexpected(answered.error());
        }
        return std::move(**result);
    }
}

// `touch()`'s result when the folder answers with no silence as long as `glance` (or the
// patience's bound, when shorter), else none: for a look whose answer is only wanted, so that a
// folder that doesn't answer costs its caller the glance rather than the bound. Past the glance the
// touch is still waited for, on a thread of its own, so that a folder silent for the bound counts
// as stuck for later touches as it would after `answer_within`; until then later glances at the
// folder give up at once.
template <class Touch>
std::optional<std::invoke_result_t<Touch&>> glance_at(
    const Patience& patience, const std::filesystem::path& folder, Touch touch,
    std::chrono::milliseconds glance = glance_wait) {
    using Result = std::invoke_result_t<Touch&>;
    auto result = std::make_shared<std::optional<Result>>();
    if (!detail::glance_at_touch(
            patience, glance, folder,
            [result, touch = std::move(touch)]() mutable { result->emplace(touch()); })) {
        return std::nullopt;
    }
    return std::move(*result);
}

namespace detail {
// `ask(i)` for every i below `count`, each on a thread of its own, all at once; the answers in
// order. An exception of one is thrown here once all have answered.
template <class Ask>
auto ask_all_at_once(std::size_t count, Ask ask)
    -> std::vector<std::invoke_result_t<Ask&, std::size_t>> {
    using Answer = std::invoke_result_t<Ask&, std::size_t>;
    std::vector<std::optional<Answer>> answers(count);
    std::vector<std::exception_ptr> failures(count);
    {
        // Each waiter ends within its wait (its helper may stay stuck, never the waiter).
        std::vector<std::jthread> waiters;
        for (std::size_t i = 0; i < count; ++i) {
            auto one = [&, i] {
                try {
                    answers[i].emplace(ask(i));
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            };
            try {
                waiters.emplace_back(one);
            } catch (const std::system_error&) {
                one();
            }
        }
    }
    std::vector<Answer> ordered;
    ordered.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (failures[i]) {
            std::rethrow_exception(failures[i]);
        }
        ordered.push_back(std::move(*answers[i]));
    }
    return ordered;
}
}  // namespace detail

// `touch(folder)` for every folder, all started at once, so that folders that don't answer cost
// one bound together rather than one each; the answers in the folders' order.
template <class Touch>
auto answer_each(const Patience& patience, const std::vector<std::filesystem::path>& folders,
                 Touch touch)
    -> std::vector<
        std::expected<std::invoke_result_t<Touch&, const std::filesystem::path&>, NoAnswer>> {
    return detail::ask_all_at_once(folders.size(), [&](std::size_t i) {
        return answer_within(patience, folders[i],
                             [touch, folder = folders[i]]() mutable { return touch(folder); });
    });
}

// `touch(folder)` for every folder, all started at once; the answers are handed to
// `take(index, answer)` in the folders' order, each once it and those before it are in, until
// `take` says it has what it needs; the touches still under way are then given up on.
template <class Touch, class Take>
void answer_in_order(const Patience& patience, const std::vector<std::filesystem::path>& folders,
                     Touch touch, Take take) {
    using Answer =
        std::expected<std::invoke_result_t<Touch&, const std::filesystem::path&>, NoAnswer>;
    std::stop_source enough;
    const std::stop_callback forward(patience.stop, [&enough] { enough.request_stop(); });
    Patience until_enough = patience;
    until_enough.stop = enough.get_token();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::optional<Answer>> answers(folders.size());
    std::vector<std::exception_ptr> failures(folders.size());
    // Each waiter ends within the patience, or at once once enough is known.
    std::vector<std::jthread> waiters;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        auto ask = [&, i] {
            std::optional<Answer> answer;
            std::exception_ptr failure;
            try {
                answer.emplace(answer_within(
                    until_enough, folders[i],
                    [touch, folder = folders[i]]() mutable { return touch(folder); }));
            } catch (...) {
                failure = std::current_exception();
                answer.emplace(std::unexpected(NoAnswer::timed_out));
            }
            std::lock_guard lock(mutex);
            answers[i] = std::move(answer);
            failures[i] = failure;
            arrived.notify_all();
        };
        try {
            waiters.emplace_back(ask);
        } catch (const std::system_error&) {
            ask();
        }
    }
    std::exception_ptr failure;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return answers[i].has_value(); });
        Answer answer = std::move(*answers[i]);
        failure = failures[i];
        lock.unlock();
        if (failure || take(i, std::move(answer))) {
            break;
        }
    }
    enough.request_stop();
    waiters.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// `glance_at` every folder at once: folders that don't answer cost one glance together.
template <class Touch>
auto glance_each(const Patience& patience, const std::vector<std::filesystem::path>& folders,
                 Touch touch, std::chrono::milliseconds glance = glance_wait)
    -> std::vector<std::optional<std::invoke_result_t<Touch&, const std::filesystem::path&>>> {
    return detail::ask_all_at_once(folders.size(), [&](std::size_t i) {
        return glance_at(
            patience, folders[i], [touch, folder = folders[i]]() mutable { return touch(folder); },
            glance);
    });
}

}  // namespace fsutil
