// update::Activity: how many games run and how many download jobs run. The play service and
// the download queue raise and lower the counts; the update manager reads them before it
// installs.
#pragma once

#include <atomic>
#include <cstddef>

namespace update {

struct Activity {
    std::atomic<std::size_t> running_games = 0;
    std::atomic<std::size_t> active_downloads = 0;
};

}  // namespace update
