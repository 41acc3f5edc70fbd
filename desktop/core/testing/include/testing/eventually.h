// For tests: waiting, with a bound, for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace core::testing {

// Polls `done` every few milliseconds; false once `limit` has passed without it holding.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace core::testing
