// net::Sleeper: the one way retry loops wait, so tests can see the waits without sleeping them.
#pragma once

#include <chrono>
#include <memory>

namespace net {

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// Sleeps on the calling thread.
std::shared_ptr<Sleeper> system_sleeper();

}  // namespace net
