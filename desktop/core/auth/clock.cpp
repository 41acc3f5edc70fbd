// The Timer that waits on the steady clock.
#include "auth/clock.h"

namespace auth::clock {
namespace {

class SteadyTimer final : public Timer {
  public:
    bool wait(std::future<void>& work, std::chrono::nanoseconds limit) const override {
        return work.wait_for(limit) == std::future_status::ready;
    }
};

}  // namespace

std::shared_ptr<const Timer> system_timer() {
    static const auto shared = std::make_shared<const SteadyTimer>();
    return shared;
}

}  // namespace auth::clock
