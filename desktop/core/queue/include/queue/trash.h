// download::Trash: the staging folders of cancelled jobs on their way out. A folder is moved
// aside at once (one rename into its library folder, so a new job for the same game starts on
// a fresh staging folder) and deleted on a thread of the trash's own, so that neither a queue
// command nor the queue's lock waits for a deletion as long as a game. The deletions run as
// touches of their library folder (files/answer_within.h): the trash's thread only waits for
// them, so a folder that stops answering mid-sweep holds back neither the thread, nor another
// folder's deletion, nor the exit. Stopping ends the deletion at its next entry; what a kill, an
// exit or a silent folder leaves behind is swept after the next start.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "files/answer_within.h"
#include "install/dir.h"

namespace download {

class Trash {
  public:
    // `before_deletion` runs on the trash's thread before each folder it deletes, with the
    // thread's stop request (tests hold deletions up with it). A library folder silent for
    // `patience.bound` is given up on until the next sweep; its stop is the trash's own.
    explicit Trash(std::function<void(const std::stop_token&)> before_deletion = {},
                   fsutil::Patience patience = {});
    ~Trash();
    Trash(const Trash&) = delete;
    Trash& operator=(const Trash&) = delete;

    // Moves `name` in `from` into `library` (open as `library_dir`) under a trash name and has
    // it deleted. False when it could not be moved; then it is where it was.
    bool discard(const install::Dir& from, std::string_view name, const install::Dir& library_dir,
                 const std::filesystem::path& library);
    // Has every leftover of earlier runs in `library` deleted.
    void sweep(const std::filesystem::path& library);
    // Ends the deletion at its next entry and waits for the thread; nothing is deleted after.
    void stop();

    // True when no deletion is waiting or under way.
    bool idle();

  private:
    struct Work {
        std::filesystem::path library;
        std::string name;  // empty: sweep the library
    };

    void add(Work work);
    void run(const std::stop_token& stop);
    void remove(const Work& work, const std::stop_token& stop);

    const std::function<void(const std::stop_token&)> before_deletion_;
    const fsutil::Patience patience_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Work> work_;
    bool busy_ = false;
    bool stopped_ = false;
    std::jthread thread_;  // started with the first work
};

}  // namespace download
