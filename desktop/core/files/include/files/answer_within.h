// Touches of a folder that may not answer: a network share whose server went down, a FUSE drive
// whose daemon hangs. A call into such a folder blocks in the kernel where nothing can cancel it,
// so each touch runs on a helper thread of its own that owns copies of what it needs, and the
// caller stops waiting after a bound or once asked to stop. The helper may stay stuck; it holds
// no lock and nothing that goes away. While it is stuck, later touches of the same folder give up
// at once instead of waiting the bound again, when the callers share one `StuckFolders`.
#pragma once

#include <chrono>
#include <cstddef>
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
#include <type_traits>
#include <utility>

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
    bool contains(const std::filesystem::path& folder) const;

    // Called by `answer_within` only.
    void add(const std::string& key);
    void remove(const std::string& key);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> stuck_;  // folder: touches still stuck
};

// How long a touch is waited for: long enough for a disk that spins up or a slow share, so a
// healthy drive is never taken for one that doesn't answer.
inline constexpr std::chrono::milliseconds default_answer_wait = std::chrono::seconds(30);

struct Patience {
    std::chrono::milliseconds bound = default_answer_wait;
    std::stop_token stop;                 // ends the wait early: the exit, a job's pause
    std::shared_ptr<StuckFolders> stuck;  // none: every touch waits its own bound
};

namespace detail {
// Runs `touch` on a helper thread and waits for it as `answer_within` says; run here when no
// thread can be started. An exception of the touch is thrown here once it answered.
std::expected<void, NoAnswer> wait_for_touch(const Patience& patience,
                                             const std::filesystem::path& folder,
                                             std::function<void()> touch);
}  // namespace detail

// `touch()`'s result, when it returns within the patience; the touch works on `folder` and must
// own copies of everything it uses (capture by value, shared pointers for shared things).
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

}  // namespace fsutil
