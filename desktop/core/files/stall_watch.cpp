// The stall watch of a piece of work, its calls in flight and its give-up; the flush part is in
// flush_watch.cpp.
#include "files/stall_watch.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "work_on_thread.h"

namespace fsutil {

namespace detail {

thread_local TouchOnThread* current_touch = nullptr;
thread_local StallWatch* current_watch = nullptr;
thread_local ThreadCalls* current_calls = nullptr;

namespace {

// How many `CallsPastGiveUp` live on this thread.
thread_local int calls_past_give_up = 0;

}  // namespace

}  // namespace detail

StallWatch::OnThisThread::OnThisThread(std::shared_ptr<StallWatch> watch)
    : watch_(std::move(watch)),
      outer_watch_(detail::current_watch),
      outer_calls_(detail::current_calls) {
    if (!watch_) {
        return;
    }
    {
        std::lock_guard lock(watch_->mutex_);
        watch_->threads_calls_.push_back(&calls_);
    }
    detail::current_watch = watch_.get();
    detail::current_calls = &calls_;
}

StallWatch::OnThisThread::~OnThisThread() {
    if (!watch_) {
        return;
    }
    detail::current_watch = outer_watch_;
    detail::current_calls = outer_calls_;
    std::lock_guard lock(watch_->mutex_);
    std::erase(watch_->threads_calls_, &calls_);
}

std::shared_ptr<StallWatch> StallWatch::current() noexcept {
    return detail::current_watch != nullptr ? detail::current_watch->shared_from_this() : nullptr;
}

CallInFlight::CallInFlight(int flushed)
    : watch_(detail::current_watch),
      calls_(detail::current_calls),
      refused_(detail::calls_past_give_up == 0 && given_up()) {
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
    answered();
}

CallsPastGiveUp::CallsPastGiveUp() noexcept {
    ++detail::calls_past_give_up;
}

CallsPastGiveUp::~CallsPastGiveUp() {
    --detail::calls_past_give_up;
}

std::error_code refused_call() noexcept {
    return std::make_error_code(std::errc::operation_canceled);
}

void answered() noexcept {
    detail::ThreadCalls* calls = detail::current_calls;
    const bool in_call = calls != nullptr && calls->depth > 0;
    if (detail::current_touch == nullptr && !in_call) {
        return;
    }
    const std::int64_t now = detail::now_ticks();
    if (in_call) {
        calls->since.store(now, std::memory_order_relaxed);
    }
    for (detail::TouchOnThread* touch = detail::current_touch; touch != nullptr;
         touch = touch->outer.get()) {
        touch->last_answer.store(now, std::memory_order_relaxed);
    }
}

bool given_up() noexcept {
    if (detail::current_watch != nullptr && detail::current_watch->is_given_up()) {
        return true;
    }
    for (detail::TouchOnThread* touch = detail::current_touch; touch != nullptr;
         touch = touch->outer.get()) {
        if (touch->given_up.load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace fsutil
