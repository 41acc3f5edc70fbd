// The play service's background work: once, take up the sessions an earlier run left running
// (re-adopt a game that still runs, end the rest at their last-seen time), then retry waiting
// save uploads and unreported play time every retry interval while the process runs.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "play/play_service.h"

namespace play {

// Runs until `stop`. `first_pass_done`, when given, is called once the recorded sessions have
// been taken up and the first retry pass has ended.
void recover(const std::shared_ptr<PlayService>& service, std::stop_token stop,
             const std::function<void()>& first_pass_done = {});

// The same on its own thread; the caller keeps the thread for the service's lifetime.
std::jthread start_recovery(std::shared_ptr<PlayService> service,
                            std::function<void()> first_pass_done = {});

}  // namespace play
