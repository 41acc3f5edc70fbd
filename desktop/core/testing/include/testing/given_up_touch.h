// A touch whose caller stopped waiting for it before its work began: for showing that such work
// makes no drive call, whatever it tries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>

#include "files/answer_within.h"

namespace core::testing {

// Runs `work` in a touch of `folder` once its caller has stopped waiting; true when the work ran
// there given up. Bounded: a work that doesn't end within 30 s fails the test.
inline bool run_given_up(const std::filesystem::path& folder, std::function<void()> work) {
    using namespace std::chrono_literals;
    std::stop_source stop;
    const fsutil::Patience patience{30s, stop.get_token(), nullptr};
    auto release = std::make_shared<std::promise<void>>();
    auto ran = std::make_shared<std::promise<bool>>();
    auto outcome = ran->get_future();
    const auto answered = fsutil::answer_within(
        patience, folder,
        [stop, held = release->get_future().share(), ran, work = std::move(work)]() mutable {
            stop.request_stop();  // the caller's stop, once the touch is under way
            held.wait_for(30s);
            const bool given_up = fsutil::given_up();
            work();
            ran->set_value(given_up);
        });
    EXPECT_FALSE(answered.has_value());
    release->set_value();
    if (outcome.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the given-up work did not end";
        return false;
    }
    return outcome.get();
}

}  // namespace core::testing
