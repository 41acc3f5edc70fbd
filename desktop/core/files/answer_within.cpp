// Bounded touches of a folder, each on a detached helper thread.
#include "files/answer_within.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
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

// One fewer of `key` in `counts`; gone at none.
void count_down(std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key) {
    if (auto found = counts.find(key); found != counts.end() && --found->second == 0) {
        counts.erase(found);
    }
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
    count_down(stuck_, key);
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
    count_down(glanced_, key);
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

// The hearing whose work runs on this thread, and this thread's ear in it; none outside.
thread_local Hearing* current_hearing = nullptr;
thread_local Ear* current_ear = nullptr;

// How many `CallsPastGiveUp` live on this thread.
thread_local int calls_past_give_up = 0;

// Starts `touch` on a detached helper thread that owns what it uses; false when no thread could
// be started.
bool start_touch(const std::shared_ptr<Touching>& state,
                 const std::shared_ptr<std::function<void()>>& work,
                 std::shared_ptr<StuckFolders> stuck, std::string key) {
    if (current_touch != nullptr) {
        state->outer = current_touch->shared_from_this();
    }
    try {
        // A touch made by heard work is part of it: its calls are heard and refused with it.
        std::thread([state, work, stuck = std::move(stuck), key = std::move(key),
                     hearing = Hearing::current()] {
            pthread_setname_np(pthread_self(), "folder-touch");
            const Hearing::Join join(hearing);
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

// A descriptor of its own of a file being flushed, for asking its file system; closed by
// whoever lets go of it last (the flush, or the look at it).
struct FlushedFile {
    explicit FlushedFile(int fd) : fd(fd) {}
    FlushedFile(const FlushedFile&) = delete;
    FlushedFile& operator=(const FlushedFile&) = delete;
    ~FlushedFile() { ::close(fd); }
    const int fd;
};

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

Hearing::Join::Join(std::shared_ptr<Hearing> hearing)
    : hearing_(std::move(hearing)),
      outer_hearing_(detail::current_hearing),
      outer_ear_(detail::current_ear) {
    if (!hearing_) {
        return;
    }
    {
        std::lock_guard lock(hearing_->mutex_);
        hearing_->ears_.push_back(&ear_);
    }
    detail::current_hearing = hearing_.get();
    detail::current_ear = &ear_;
}

Hearing::Join::~Join() {
    if (!hearing_) {
        return;
    }
    detail::current_hearing = outer_hearing_;
    detail::current_ear = outer_ear_;
    std::lock_guard lock(hearing_->mutex_);
    std::erase(hearing_->ears_, &ear_);
}

std::shared_ptr<Hearing> Hearing::current() noexcept {
    return detail::current_hearing != nullptr ? detail::current_hearing->shared_from_this()
                                              : nullptr;
}

std::optional<std::chrono::steady_clock::duration> Hearing::longest_wait() {
    std::int64_t oldest = 0;
    const std::int64_t now = detail::now_ticks();
    const auto ask_after =
        std::chrono::duration_cast<detail::SteadyClock::duration>(ask_after_).count();
    std::lock_guard lock(mutex_);
    for (detail::Ear* ear : ears_) {
        const std::int64_t since = ear->since.load(std::memory_order_relaxed);
        if (since == 0) {
            continue;
        }
        if (ear->flushed && !ear->asking && now - since >= ask_after) {
            // On a thread of its own, which no drive call of the work waits for: it may stay in
            // a file system that doesn't answer, holding only its own descriptor.
            try {
                std::thread([self = weak_from_this(), flush = ear->flush, file = ear->flushed] {
                    pthread_setname_np(pthread_self(), "flush-look");
                    struct statfs figures {};
                    if (::fstatfs(file->fd, &figures) == 0) {
                        if (auto hearing = self.lock()) {
                            hearing->flush_answered(flush);
                        }
                    }
                }).detach();
                ear->asking = true;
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

void Hearing::flush_answered(std::uint64_t flush) {
    std::lock_guard lock(mutex_);
    for (detail::Ear* ear : ears_) {
        if (ear->flush == flush) {
            std::int64_t since = ear->since.load(std::memory_order_relaxed);
            // Only while the flush is under way: one that ended stays ended.
            if (since != 0) {
                ear->since.compare_exchange_strong(since, detail::now_ticks(),
                                                   std::memory_order_relaxed);
            }
            ear->asking = false;
        }
    }
}

DriveCall::DriveCall(int flushed)
    : hearing_(detail::current_hearing),
      ear_(detail::current_ear),
      refused_(detail::calls_past_give_up == 0 && given_up()) {
    if (ear_ == nullptr || refused_ || ear_->depth++ != 0) {
        return;
    }
    ear_->since.store(detail::now_ticks(), std::memory_order_relaxed);
    if (flushed < 0) {
        return;
    }
    const int own = ::fcntl(flushed, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return;  // heard as a plain call
    }
    auto file = std::make_shared<const detail::FlushedFile>(own);
    std::lock_guard lock(hearing_->mutex_);
    ear_->flush = ++hearing_->flushes_;
    ear_->flushed = std::move(file);
    ear_->asking = false;
    flush_ = true;
}

DriveCall::~DriveCall() {
    if (refused_) {
        return;  // no call was made
    }
    if (ear_ == nullptr) {
        answered();
        return;
    }
    std::shared_ptr<const detail::FlushedFile> flushed;
    if (flush_) {
        std::lock_guard lock(hearing_->mutex_);
        ear_->flush = 0;
        flushed = std::move(ear_->flushed);
        ear_->flushed.reset();
    }
    if (--ear_->depth == 0) {
        ear_->since.store(0, std::memory_order_relaxed);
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
    detail::Ear* ear = detail::current_ear;
    const bool in_call = ear != nullptr && ear->depth > 0;
    if (detail::current_touch == nullptr && !in_call) {
        return;
    }
    const std::int64_t now = detail::now_ticks();
    if (in_call) {
        ear->since.store(now, std::memory_order_relaxed);
    }
    for (detail::Touching* touch = detail::current_touch; touch != nullptr;
         touch = touch->outer.get()) {
        touch->last_answer.store(now, std::memory_order_relaxed);
    }
}

bool given_up() noexcept {
    if (detail::current_hearing != nullptr && detail::current_hearing->is_given_up()) {
        return true;
    }
    for (detail::Touching* touch = detail::current_touch; touch != nullptr;
         touch = touch->outer.get()) {
        if (touch->given_up.load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace fsutil
