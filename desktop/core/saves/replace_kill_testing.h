// For the saves tests: the real replace of the save files, run in a child process that is
// killed with SIGKILL in the middle of moving files.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "saves/archive.h"

namespace saves::testing {

// Replaces `listing` by `files` in a child, killed as soon as `first_old` (a file of the listing)
// has moved aside; a child that got through first is a replace that ended. Returns once the
// child is gone.
inline void replace_killed_mid_move(const LocalSaves& listing,
                                    const std::vector<UnpackedFile>& files,
                                    const std::filesystem::path& first_old) {
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        (void)replace_files(listing, files);
        ::_exit(0);
    }
    int status = 0;
    bool ended = false;
    while (std::filesystem::exists(first_old) &&
           !(ended = ::waitpid(child, &status, WNOHANG) == child)) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
}

}  // namespace saves::testing
