// How a piece of work that a drive may hold is heard, and given up: each piece of work (a job, a
// touch of a folder) is one `StallWatch`, its one cancellation and the clock of its answers.
// Work that waits on more than drives (a download job: the network, its own threads) is watched
// through its calls: its threads work for its watch, each call into a drive is a `CallInFlight`,
// and the work is stalled when one such call has waited longer than the bound for its answer,
// wherever the call lands. Waiting on the network is no stall. A touch of a folder
// (answer_within.h) is watched through its steps instead: the clock of its last answer. Either
// way, once given up, the work makes no drive call more: each is refused with ECANCELED before it
// is made; the one step that must run after a give-up says so where it stands (`CallsPastGiveUp`).
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace fsutil {

// Said by work after each step that the drive answered: a touch's bound counts again from here.
// Only a clock read; outside any work it does nothing. Work started from within other work (a
// touch made by a job or by another touch) passes its answers on, so the outer one is not taken
// for silent either. Inside a call in flight of watched work, the call has answered a part (a
// block of a long write, an entry of a listing): its wait counts again from here.
void answered() noexcept;

// True on every thread of a piece of work once it, or the work it was started from, was given
// up (a touch: its caller stopped waiting for it, the bound passed or the caller's stop): work
// that can stop part-way checks it at each step and stops where a kill would leave things
// recoverable. False elsewhere.
bool given_up() noexcept;

namespace detail {
struct FlushedFile;

// What a thread of watched work keeps of its call in flight.
struct ThreadCalls {
    std::atomic<std::int64_t> since{0};  // steady ticks of the call's start or last answer; 0: none
    int depth = 0;                       // calls under way on the thread, one inside the other
    // Of a flush under way, under the watch's mutex: its number, the file it flushes (through
    // a descriptor of its own), and whether its file system is being asked.
    std::uint64_t flush = 0;
    std::shared_ptr<const FlushedFile> flushed;
    bool asking = false;
};
}  // namespace detail

// One piece of work that a drive may hold: its one cancellation, and the clock of its answers and
// of its calls in flight. Safe to share.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
  public:
    // While it lives, the calling thread works for the watched work (none: for no work, and
    // then it changes nothing): its calls in flight are timed there and refused once the work is
    // given up. They nest; the one before is back when it ends.
    class OnThisThread {
      public:
        explicit OnThisThread(std::shared_ptr<StallWatch> watch);
        ~OnThisThread();
        OnThisThread(const OnThisThread&) = delete;
        OnThisThread& operator=(const OnThisThread&) = delete;

      private:
        std::shared_ptr<StallWatch> watch_;
        detail::ThreadCalls calls_;
        StallWatch* outer_watch_ = nullptr;
        detail::ThreadCalls* outer_calls_ = nullptr;
    };

    // The watch of the calling thread's work; none outside any work.
    static std::shared_ptr<StallWatch> current() noexcept;

    // The work of a touch started from within `outer` (none: from outside any work): given up
    // with it, its answers are the outer's too, and its calls are timed with those of the
    // watched work it is part of (none outside watched work).
    static std::shared_ptr<StallWatch> within(std::shared_ptr<StallWatch> outer);

    // `ask_after`: how long a flush waits before its drive is looked at, and how long one look
    // watches it.
    explicit StallWatch(std::chrono::milliseconds ask_after = std::chrono::seconds(1))
        : ask_after_(ask_after) {}

    // How long the drive call that has waited longest for an answer has waited; none while no
    // thread of the work is in a drive call. A flush may rightly wait long while the kernel
    // writes back (a busy disk): one that has waited `ask_after` has its drive looked at, on a
    // thread of its own, for as long again (`flush_heard`: a share's answer to a call of its
    // own, a local disk's completed writes), and each answer counts as the flush's.
    std::optional<std::chrono::steady_clock::duration> longest_wait();

    // From now on `given_up()` is true on every thread of the work, and its drive calls are
    // refused.
    void give_up() noexcept { given_up_.store(true); }
    bool is_given_up() const noexcept { return given_up_.load(); }

    // When the work last answered (`answered()`); its start before that.
    std::chrono::steady_clock::time_point last_answer() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_answer_.load(std::memory_order_relaxed)));
    }

  private:
    friend class CallInFlight;
    friend void answered() noexcept;
    friend bool given_up() noexcept;
    // A flush of descriptor `flushed` starts on the thread of `calls`: false when it can't be
    // looked at (then it is timed as a plain call).
    bool start_flush(detail::ThreadCalls& calls, int flushed);
    void end_flush(detail::ThreadCalls& calls);
    // A look at the drive of flush `flush` ended: the drive answered (`heard`), or the look saw
    // nothing of it and the next look may start.
    void flush_looked_at(std::uint64_t flush, bool heard);

    const std::chrono::milliseconds ask_after_;
    std::mutex mutex_;
    std::vector<detail::ThreadCalls*> threads_calls_;
    std::uint64_t flushes_ = 0;
    std::atomic<bool> given_up_{false};
    std::atomic<std::int64_t> last_answer_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // The work this was started from; and the watch that times its threads' calls: its own for
    // watched work, the outer's for a touch, none for a touch outside watched work.
    std::shared_ptr<StallWatch> outer_;
    StallWatch* timer_ = this;
};

// `body`, to run on a thread the calling thread starts for its work: there it works for the
// calling thread's watch, so its calls are timed and refused with the rest of the work.
template <class Body>
auto in_same_work(Body body) {
    return [ watch = StallWatch::current(), body = std::move(body) ]<class... Args>(
        Args && ... args) mutable requires std::is_invocable_v<Body&, Args...> {
        const StallWatch::OnThisThread working(watch);
        return body(std::forward<Args>(args)...);
    };
}

// One call into a drive (an open, a read, a write, a flush, a rename, a listing step), under
// way while it lives: the stall watch of the thread's work sees how long it waits, and its end
// is the drive's answer (`answered()`). Refused once the thread's work was given up
// (`given_up()`, a touch's or watched work's alike): the call is not made.
class CallInFlight {
  public:
    // `flushed`: for a flush of a file or a file system (fsync, syncfs, a file grown), the
    // descriptor flushed: the flush is answering while its file system answers.
    explicit CallInFlight(int flushed = -1);
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

    bool refused() const noexcept { return refused_; }

  private:
    StallWatch* watch_;
    detail::ThreadCalls* calls_;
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

// Whether this thread's drive calls are refused now: its work was given up and no
// `CallsPastGiveUp` lives here. What checks for a give-up between the calls of one step (a flush
// range by range) asks this, so the one step allowed past it runs whole.
bool calls_refused() noexcept;

// The error of a call refused to work given up: ECANCELED.
std::error_code refused_call() noexcept;

// `call()` (a system call: -1 or null with errno on failure) as one `CallInFlight`, a flush of
// `flushed` when given; refused, it fails with ECANCELED without being made.
template <class Call>
auto drive_call(Call call, int flushed = -1) -> std::invoke_result_t<Call&> {
    using Result = std::invoke_result_t<Call&>;
    const CallInFlight in_flight(flushed);
    if (in_flight.refused()) {
        errno = ECANCELED;
        if constexpr (std::is_pointer_v<Result>) {
            return nullptr;
        } else {
            return static_cast<Result>(-1);
        }
    }
    return call();
}

}  // namespace fsutil
