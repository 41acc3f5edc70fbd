// net::Sleeper: the one way retry loops wait, so tests can see the waits without sleeping them.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace net {

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
    // The same wait, ended early by `stop`; false when stopped. A sleeper that cannot be woken
    // sleeps the whole duration first.
    virtual bool sleep_unless_stopped(std::chrono::nanoseconds duration, std::stop_token stop) {
        if (stop.stop_requested()) {
            return false;
        }
        sleep_for(duration);
        return !stop.stop_requested();
    }
};

// Sleeps on the calling thread.
std::shared_ptr<Sleeper> system_sleeper();

}  // namespace net
