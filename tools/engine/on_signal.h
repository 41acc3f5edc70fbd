// SIGINT and SIGTERM of a driver, taken on a thread of its own: blocked in this thread and in
// every thread started after (they inherit the mask), and handed to `on_signal` as they come, so
// a main thread that waits on something else still ends when asked.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

namespace engine_cli {

class OnSignal {
  public:
    explicit OnSignal(std::function<void()> on_signal) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::jthread([this, on_signal = std::move(on_signal)](std::stop_token stop) {
            const timespec tick{0, 100'000'000};
            while (!stop.stop_requested()) {
                if (sigtimedwait(&set_, nullptr, &tick) > 0) {
                    on_signal();
                }
            }
        });
    }

  private:
    sigset_t set_{};
    std::jthread thread_;
};

}  // namespace engine_cli
