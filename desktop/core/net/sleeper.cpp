#include "net/sleeper.h"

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
};

}  // namespace

std::shared_ptr<Sleeper> system_sleeper() {
    static const auto shared = std::make_shared<SystemSleeper>();
    return shared;
}

}  // namespace net
