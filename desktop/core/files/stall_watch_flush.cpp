// The flush part of a stall watch: a flush may rightly wait long while the kernel writes back,
// so one that has waited a while has its drive looked at, on a thread of its own, and each
// answer of that drive (files/flush_progress.h) counts as the flush's.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "files/flush_progress.h"
#include "files/stall_watch.h"
#include "work_on_thread.h"

namespace fsutil {

namespace detail {

// A descriptor of its own of a file being flushed, for asking its file system; closed by
// whoever lets go of it last (the flush, or the look at it).
struct FlushedFile {
    explicit FlushedFile(int fd) : fd(fd) {}
    FlushedFile(const FlushedFile&) = delete;
    FlushedFile& operator=(const FlushedFile&) = delete;
    // Keeps errno: the flush's failure is read after its call ends, and this close with it.
    ~FlushedFile() {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    const int fd;
};

}  // namespace detail

bool StallWatch::start_flush(detail::ThreadCalls& calls, int flushed) {
    const int own = ::fcntl(flushed, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return false;  // timed as a plain call
    }
    auto file = std::make_shared<const detail::FlushedFile>(own);
    std::lock_guard lock(mutex_);
    calls.flush = ++flushes_;
    calls.flushed = std::move(file);
    calls.asking = false;
    return true;
}

void StallWatch::end_flush(detail::ThreadCalls& calls) {
    std::shared_ptr<const detail::FlushedFile> flushed;
    std::lock_guard lock(mutex_);
    calls.flush = 0;
    flushed = std::move(calls.flushed);
    calls.flushed.reset();
}

std::optional<std::chrono::steady_clock::duration> StallWatch::longest_wait() {
    std::int64_t oldest = 0;
    const std::int64_t now = detail::now_ticks();
    const auto ask_after =
        std::chrono::duration_cast<detail::SteadyClock::duration>(ask_after_).count();
    std::lock_guard lock(mutex_);
    for (detail::ThreadCalls* calls : threads_calls_) {
        const std::int64_t since = calls->since.load(std::memory_order_relaxed);
        if (since == 0) {
            continue;
        }
        if (calls->flushed && !calls->asking && now - since >= ask_after) {
            // On a thread of its own, which no drive call of the work waits for: it may stay in
            // a file system that doesn't answer, holding only its own descriptor.
            try {
                std::thread([self = weak_from_this(), flush = calls->flush, file = calls->flushed,
                             within = ask_after_] {
                    pthread_setname_np(pthread_self(), "flush-look");
                    const bool heard = flush_heard(file->fd, within);
                    if (auto watch = self.lock()) {
                        watch->flush_looked_at(flush, heard);
                    }
                }).detach();
                calls->asking = true;
            } catch (const std::system_error&) {
                // No look now: the next one tries again.
            }
        }
        if (oldest == 0 || since < oldest) {
            oldest = since;
        }
    }
    if (oldest == 0) {
        return std::nullopt;
    }
    return std::max(detail::SteadyClock::duration(now - oldest),
                    detail::SteadyClock::duration::zero());
}

void StallWatch::flush_looked_at(std::uint64_t flush, bool heard) {
    std::lock_guard lock(mutex_);
    for (detail::ThreadCalls* calls : threads_calls_) {
        if (calls->flush == flush) {
            std::int64_t since = calls->since.load(std::memory_order_relaxed);
            // Only while the flush is under way: one that ended stays ended.
            if (heard && since != 0) {
                calls->since.compare_exchange_strong(since, detail::now_ticks(),
                                                     std::memory_order_relaxed);
            }
            calls->asking = false;
        }
    }
}

}  // namespace fsutil
