// Touches of a folder that may not answer: a network share whose server went down, a FUSE drive
// whose daemon hangs. A call into such a folder blocks in the kernel where nothing can cancel it,
// so each touch runs on a helper thread of its own that owns copies of what it needs, and the
// caller stops waiting once the folder has been silent for a bound or once asked to stop. Silent
// means no step answered: the work says `answered()` after each step (a block read or written, an
// entry listed, a file opened or renamed), so a slow share that keeps answering is waited for
// however long the work takes. The helper may stay stuck; it holds no lock and nothing that goes
// away, and once given up on it sees `given_up()` and stops at its next step. While it is stuck,
// later touches of the same folder give up at once instead of waiting the bound again, when the
// callers share one `StuckFolders`.
//
// Work that waits on more than drives (a download job: the network, its own threads) is heard by
// its calls instead: its threads join one `Hearing`, each call into a drive is a `DriveCall`, and
// the work is silent when one such call has waited longer than the bound for its answer,
// wherever the call lands. Waiting on the network is not silence. Given up, such work makes no
// drive call more: each is refused with ECANCELED before it is made.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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

namespace fsutil {

// Why a touch gave no answer.
enum class NoAnswer {
    timed_out,  // the folder did not answer within the bound, or an earlier touch is still stuck
    stopped,    // the caller's stop was requested first
};

// The folders whose touch is still stuck after its caller gave up on it, until that touch ends.
// Safe to share between threads.
class StuckFolders {
  public:
    // Counts its folder as stuck while it lives: for work given up on that goes on in the folder
    // on a thread of its own (a job's writes), which owns the hold, so that nothing else starts
    // there and later touches give up at once until that thread ends.
    class Hold {
      public:
        Hold() = default;
        Hold(std::shared_ptr<StuckFolders> stuck, const std::filesystem::path& folder);
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

      private:
        std::shared_ptr<StuckFolders> stuck_;
        std::string key_;
    };

    bool contains(const std::filesystem::path& folder) const;
    // True while a glance gave up on a touch of the folder that has not answered yet, not for the
    // bound either: later glances give up at once rather than wait and start another.
    bool glanced(const std::filesystem::path& folder) const;

    // Called by `answer_within` and `glance_at` only.
    void add(const std::string& key);
    void remove(const std::string& key);
    void add_glanced(const std::string& key);
    void remove_glanced(const std::string& key);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> stuck_;    // folder: touches still stuck
    std::map<std::string, std::size_t, std::less<>> glanced_;  // folder: glances unanswered
};

// How long a touch waits for the folder's next answer: long enough for a disk that spins up or a
// slow share, so a healthy drive is never taken for one that doesn't answer.
inline constexpr std::chrono::milliseconds default_answer_wait = std::chrono::seconds(30);

struct Patience {
    std::chrono::milliseconds bound = default_answer_wait;  // of silence, not of the whole work
    std::stop_token stop;                 // ends the wait early: the exit, a job's pause
    std::shared_ptr<StuckFolders> stuck;  // none: every touch waits its own bound
};

// Said by the work of a touch after each step that the folder answered: the bound counts again
// from here. Only a clock read; outside a touch it does nothing. A touch started from within
// another passes its answers on, so the outer one is not taken for silent either. Inside a
// drive call of heard work, the call has answered a part (a block of a long write, an entry of a
// listing): its wait counts again from here.
void answered() noexcept;

// True on a touch's thread once its caller stopped waiting for it (the bound passed, or the
// caller's stop), and on every thread of heard work once it was given up: work that can stop
// part-way checks it at each step and stops where a kill would leave things recoverable. False
// elsewhere.
bool given_up() noexcept;

// How long a look whose answer is only wanted (a listing's figures, a folder's resolved path for
// a comparison) waits for a folder that is silent: a drive that answers answers well within it.
inline constexpr std::chrono::milliseconds glance_wait = std::chrono::seconds(2);

namespace detail {
struct FlushedFile;

// What a thread of heard work keeps of its drive call under way.
struct Ear {
    std::atomic<std::int64_t> since{0};  // steady ticks of the call's start or last answer; 0: none
    int depth = 0;                       // calls under way on the thread, one inside the other
    // Of a flush under way, under the hearing's mutex: its number, the file it flushes (through
    // a descriptor of its own), and whether its file system is being asked.
    std::uint64_t flush = 0;
    std::shared_ptr<const FlushedFile> flushed;
    bool asking = false;
};
}  // namespace detail

// The drive calls of one piece of work that runs on threads of its own. Safe to share.
class Hearing : public std::enable_shared_from_this<Hearing> {
  public:
    // While it lives, the calling thread is part of the hearing's work (none: of no work, and
    // then it changes nothing): its drive calls are heard there and refused once the work is
    // given up. Joins nest; the one before is back when it ends.
    class Join {
      public:
        explicit Join(std::shared_ptr<Hearing> hearing);
        ~Join();
        Join(const Join&) = delete;
        Join& operator=(const Join&) = delete;

      private:
        std::shared_ptr<Hearing> hearing_;
        detail::Ear ear_;
        Hearing* outer_hearing_ = nullptr;
        detail::Ear* outer_ear_ = nullptr;
    };

    // The hearing the calling thread's work is heard by; none outside heard work.
    static std::shared_ptr<Hearing> current() noexcept;

    // `ask_after`: how long a flush waits before its file system is asked whether it answers.
    explicit Hearing(std::chrono::milliseconds ask_after = std::chrono::seconds(1))
        : ask_after_(ask_after) {}

    // How long the drive call that has waited longest for an answer has waited; none while no
    // thread of the work is in a drive call. A flush may rightly wait long while the kernel
    // writes back (a busy disk): one that has waited `ask_after` has its file system asked for
    // its figures (statfs, which a drive that stopped doesn't answer either, on a thread of its
    // own), and each answer counts as the flush's.
    std::optional<std::chrono::steady_clock::duration> longest_wait();

    // From now on `given_up()` is true on every thread of the work, and its drive calls are
    // refused.
    void give_up() noexcept { given_up_.store(true); }
    bool is_given_up() const noexcept { return given_up_.load(); }

  private:
    friend class DriveCall;
    // The file system of flush `flush` answered.
    void flush_answered(std::uint64_t flush);

    const std::chrono::milliseconds ask_after_;
    std::mutex mutex_;
    std::vector<detail::Ear*> ears_;
    std::uint64_t flushes_ = 0;
    std::atomic<bool> given_up_{false};
};

// `body`, to run on a thread the calling thread starts for its work: there it joins the calling
// thread's hearing, so its drive calls are heard with the rest of the work.
template <class Body>
auto in_same_work(Body body) {
    return [ hearing = Hearing::current(), body = std::move(body) ]<class... Args>(
        Args && ... args) mutable requires std::is_invocable_v<Body&, Args...> {
        const Hearing::Join join(hearing);
        return body(std::forward<Args>(args)...);
    };
}

// One call into a drive (an open, a read, a write, a flush, a rename, a listing step), under
// way while it lives: the hearing of the thread's work sees how long it waits, and its end is
// the drive's answer (`answered()`). Refused once the thread's work was given up (`given_up()`,
// a touch's or heard work's alike): the call is not made.
class DriveCall {
  public:
    // `flushed`: for a flush of a file or a file system (fsync, syncfs, a file grown), the
    // descriptor flushed: the flush is answering while its file system answers.
    explicit DriveCall(int flushed = -1);
    ~DriveCall();
    DriveCall(const DriveCall&) = delete;
    DriveCall& operator=(const DriveCall&) = delete;

    bool refused() const noexcept { return refused_; }

  private:
    Hearing* hearing_;
    detail::Ear* ear_;
    bool refused_;
    bool flush_ = false;
};

// While it lives, the calling thread's drive calls are made though its work was given up. For
// the one step that must run after its caller stopped waiting: a save replace's journal put
// back, which keeps the caller's "nothing was changed" true. Nothing else uses it.
class CallsPastGiveUp {
  public:
    CallsPastGiveUp() noexcept;
    ~CallsPastGiveUp();
    CallsPastGiveUp(const CallsPastGiveUp&) = delete;
    CallsPastGiveUp& operator=(const CallsPastGiveUp&) = delete;
};

// The error of a call refused to work given up: ECANCELED.
std::error_code refused_call() noexcept;

// `call()` (a system call: -1 or null with errno on failure) as one `DriveCall`, a flush of
// `flushed` when given; refused, it fails with ECANCELED without being made.
template <class Call>
auto drive_call(Call call, int flushed = -1) -> std::invoke_result_t<Call&> {
    using Result = std::invoke_result_t<Call&>;
    const DriveCall heard(flushed);
    if (heard.refused()) {
        errno = ECANCELED;
        if constexpr (std::is_pointer_v<Result>) {
            return nullptr;
        } else {
            return static_cast<Result>(-1);
        }
    }
    return call();
}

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
