// The stall watch of a piece of work, its calls in flight and its give-up; the flush part is in
// stall_watch_flush.cpp.
#include "files/stall_watch.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "work_on_thread.h"

namespace fsutil {

namespace detail {

thread_local WorkOnThread current_work;

namespace {

// How many `CallsPastGiveUp` live on this thread.
thread_local int calls_past_give_up = 0;

}  // namespace

}  // namespace detail

StallWatch::OnThisThread::OnThisThread(std::shared_ptr<StallWatch> watch)
    : watch_(std::move(watch)),
      outer_watch_(detail::current_work.watch),
      outer_calls_(detail::current_work.calls) {
    if (!watch_) {
        return;
    }
    StallWatch* timer = watch_->timer_;
    if (timer != nullptr) {
        std::lock_guard lock(timer->mutex_);
        timer->threads_calls_.push_back(&calls_);
    }
    // Without a timer the calls pointer stays null: calls are then not timed, but are still
    // refused after a give-up, since that check goes through the watch.
    detail::current_work = {watch_.get(), timer != nullptr ? &calls_ : nullptr};
}

StallWatch::OnThisThread::~OnThisThread() {
    if (!watch_) {
        return;
    }
    detail::current_work = {outer_watch_, outer_calls_};
    if (StallWatch* timer = watch_->timer_; timer != nullptr) {
        std::lock_guard lock(timer->mutex_);
        std::erase(timer->threads_calls_, &calls_);
    }
}

std::shared_ptr<StallWatch> StallWatch::current() noexcept {
    StallWatch* watch = detail::current_work.watch;
    return watch != nullptr ? watch->shared_from_this() : nullptr;
}

std::shared_ptr<StallWatch> StallWatch::within(std::shared_ptr<StallWatch> outer) {
    auto work = std::make_shared<StallWatch>();
    // Copies the outer's timer, not the outer itself, so a touch within a touch within a job is
    // timed by the job's watch. Read before the move below empties `outer`.
    work->timer_ = outer ? outer->timer_ : nullptr;
    work->outer_ = std::move(outer);
    return work;
}

CallInFlight::CallInFlight(int flushed)
    : watch_(detail::current_work.watch != nullptr ? detail::current_work.watch->timer_ : nullptr),
      calls_(detail::current_work.calls),
      refused_(calls_refused()) {
    // The order of the tests matters: a refused call must not raise the depth, as its destructor
    // returns without lowering it. Only the outermost call, which finds depth 0, starts the clock;
    // one inside it raises the depth to 2 and leaves the clock and the flush alone.
    if (calls_ == nullptr || refused_ || calls_->depth++ != 0) {
        return;
    }
    calls_->since.store(detail::now_ticks(), std::memory_order_relaxed);
    if (flushed >= 0) {
        flush_ = watch_->start_flush(*calls_, flushed);
    }
}

CallInFlight::~CallInFlight() {
    if (refused_) {
        return;  // no call was made
    }
    if (calls_ == nullptr) {
        answered();
        return;
    }
    if (flush_) {
        watch_->end_flush(*calls_);
    }
    if (--calls_->depth == 0) {
        calls_->since.store(0, std::memory_order_relaxed);
    }
    // Runs after the depth was lowered: the end of an inner call restarts the wait of the call
    // around it, while the end of the outermost leaves `since` at 0.
    answered();
}

CallsPastGiveUp::CallsPastGiveUp() noexcept {
    ++detail::calls_past_give_up;
}

CallsPastGiveUp::~CallsPastGiveUp() {
    --detail::calls_past_give_up;
}

bool calls_refused() noexcept {
    return detail::calls_past_give_up == 0 && given_up();
}

std::error_code refused_call() noexcept {
    return std::make_error_code(std::errc::operation_canceled);
}

void answered() noexcept {
    const detail::WorkOnThread& work = detail::current_work;
    if (work.watch == nullptr) {
        return;
    }
    const std::int64_t now = detail::now_ticks();
    // Without the depth check, an answer given between calls would set `since`, and the idle
    // thread would seem to be waiting on a drive.
    if (work.calls != nullptr && work.calls->depth > 0) {
        work.calls->since.store(now, std::memory_order_relaxed);
    }
    for (StallWatch* watch = work.watch; watch != nullptr; watch = watch->outer_.get()) {
        watch->last_answer_.store(now, std::memory_order_relaxed);
    }
}

bool given_up() noexcept {
    // Goes outwards through the works this one was started from: giving up a job stops its
    // touches, but giving up a touch leaves the job running.
    for (StallWatch* watch = detail::current_work.watch; watch != nullptr;
         watch = watch->outer_.get()) {
        if (watch->is_given_up()) {
            return true;
        }
    }
    return false;
}

}  // namespace fsutil
