// SIGINT and SIGTERM of a driver, taken on a thread of its own: blocked in this thread and in
// every thread started after (they inherit the mask), and handed to `on_signal` as they come, so
// a main thread that waits on something else still ends when asked. The thread waits for the
// signals alone and is woken by one of its own at the end, so the driver ends at once.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace engine_cli {

class OnSignal {
  public:
    explicit OnSignal(std::function<void()> on_signal) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, ending_signal);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this, on_signal = std::move(on_signal)] {
            while (!ending_.load()) {
                const int taken = sigwaitinfo(&set_, nullptr);
                if ((taken == SIGINT || taken == SIGTERM) && !ending_.load()) {
                    on_signal();
                }
            }
        });
    }
    ~OnSignal() {
        ending_.store(true);
        pthread_kill(thread_.native_handle(), ending_signal);
        thread_.join();
    }
    OnSignal(const OnSignal&) = delete;
    OnSignal& operator=(const OnSignal&) = delete;

  private:
    // Sent by the destructor to this thread alone; blocked everywhere, so never acted on.
    static constexpr int ending_signal = SIGUSR1;

    sigset_t set_{};
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace engine_cli
