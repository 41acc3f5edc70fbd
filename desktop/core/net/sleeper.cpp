/*
 * Sleeps on the calling thread, in full or until a stop token fires, through one stateless object
 * that system_sleeper() hands to each caller.
 */
#include "net/sleeper.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace net {
namespace {

class SystemSleeper final : public Sleeper {
  public:
    void sleep_for(std::chrono::nanoseconds duration) override {
        if (duration > std::chrono::nanoseconds::zero()) {
            std::this_thread::sleep_for(duration);
        }
    }

    bool sleep_unless_stopped(std::chrono::nanoseconds duration, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The predicate is never true, so a spurious wake-up goes on waiting; only `stop` or the
        // end of `duration` ends it.
        return !woken.wait_for(lock, stop, duration, [] { return false; }) &&
               !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<Sleeper> system_sleeper() {
    static const auto shared = std::make_shared<SystemSleeper>();
    return shared;
}

}  // namespace net
