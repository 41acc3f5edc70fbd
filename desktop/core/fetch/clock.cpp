// The system's steady clock behind download::Clock.
#include "fetch/clock.h"

namespace download {
namespace {

class SteadyClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace download
