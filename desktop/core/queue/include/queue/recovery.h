// download::FolderRecovery: the queue's start-up recovery of the library folders (interrupted
// swaps finished or rolled back), each folder on a thread of its own and within the folders'
// patience, so that one whose drive or share doesn't answer holds up neither the queue nor the
// other folders. It says which jobs may start: a job into a folder once that folder's recovery
// has ended (recovered, or given up on, when its jobs are refused where they start until it
// answers), a job into a folder that none of them names by its spelling once all have ended (the
// path may name one of them another way). Two spellings of one folder are recovered once.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/answer_within.h"

namespace download {

class FolderRecovery {
  public:
    // Runs in a touch of the folder it is given.
    using Recover = std::function<void(const std::filesystem::path& folder)>;
    // Called on the folder's thread, without any lock of this recovery, once its recovery has
    // ended; `recovered` is false when it was given up on or left to another spelling.
    using Ended = std::function<void(const std::filesystem::path& folder, bool recovered)>;

    // The patience's stop ends every wait at once, as `stop` does.
    FolderRecovery(fsutil::Patience patience, Recover recover);
    ~FolderRecovery();
    FolderRecovery(const FolderRecovery&) = delete;
    FolderRecovery& operator=(const FolderRecovery&) = delete;

    // Starts the recovery of each folder; called once.
    void start(std::vector<std::filesystem::path> folders, Ended ended);
    // Whether a job into `library` may start now.
    bool ready_for(const std::filesystem::path& library) const;
    // Waits until every folder's recovery has ended and been told of, or until `stop`.
    void wait(const std::stop_token& stop) const;
    // Ends every wait for a folder and joins the threads.
    void stop();

  private:
    struct Folder {
        std::filesystem::path path;
        bool ended = false;
        bool told = false;  // the caller has heard of its end
    };

    // What the folders' threads use, theirs as much as this recovery's: a thread whose `ended`
    // lets go of the last owner of what holds this recovery finishes with it all the same.
    struct State {
        fsutil::Patience patience;
        Recover recover;
        Ended ended;
        std::stop_source stopping;

        mutable std::mutex mutex;
        mutable std::condition_variable_any changed;
        std::vector<Folder> folders;
        // The resolved path of each folder being recovered, with the folder that recovers it.
        std::vector<std::pair<std::filesystem::path, std::size_t>> owners;

        void recover_folder(std::size_t index, const std::stop_token& stop);
        // Marks the folder ended and tells the caller.
        void finish(std::size_t index, bool recovered);
    };

    std::shared_ptr<State> state_;
    std::stop_callback<std::function<void()>> stop_with_patience_;
    // Last, so that they are joined before the rest goes.
    std::vector<std::jthread> threads_;
};

}  // namespace download
