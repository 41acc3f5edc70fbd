// For the saves tests: the real replace of the save files, or the real undo of one, run in a
// child process that is killed with SIGKILL in the middle of moving files.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "saves/archive.h"

namespace saves::testing {

// Runs `work` in a child, killed as soon as `watched` is gone; a child that got through first
// ended on its own. Returns once the child is gone.
template <class Work>
void killed_once_gone(const std::filesystem::path& watched, const Work& work) {
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    bool ended = false;
    while (std::filesystem::exists(watched) &&
           !(ended = ::waitpid(child, &status, WNOHANG) == child)) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
}

// Replaces `listing` by `files` in a child, killed as soon as `first_old` (a file of the listing)
// has moved aside.
inline void replace_killed_mid_move(const LocalSaves& listing,
                                    const std::vector<UnpackedFile>& files,
                                    const std::filesystem::path& first_old) {
    killed_once_gone(first_old, [&] { (void)replace_files(listing, files); });
}

// Puts back what a replace of `root` left in a child, killed as soon as the old file `name` has
// come back out of the staging folder.
inline void put_back_killed_once_back(const std::filesystem::path& root, const std::string& name) {
    killed_once_gone(staging_folder(root) / "old" / name, [&] { (void)recover_replace(root); });
}

}  // namespace saves::testing
