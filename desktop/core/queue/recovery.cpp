// The library folders' recovery at the queue's start, one thread per folder.
#include "queue/recovery.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "files/fsutil.h"
#include "library/library_dirs.h"

namespace download {

namespace fs = std::filesystem;

// Recovers library folders in parallel, one thread each, and answers whether a folder is done or
// waits for them all. Threads and object share State through a shared_ptr; start lists the folders
// in it before any thread runs, because threads know their folder by its index. recover_folder
// resolves the path, lets one thread per real folder do the work, and passes the result to finish,
// which marks the folder ended, calls the callback and marks it told.
FolderRecovery::FolderRecovery(fsutil::Patience patience, Recover recover)
    : state_(std::make_shared<State>()), stop_with_patience_(patience.stop, [state = state_.get()] {
          state->stopping.request_stop();
      }) {
    state_->patience = patience;
    state_->patience.stop = state_->stopping.get_token();
    state_->recover = std::move(recover);
}

FolderRecovery::~FolderRecovery() {
    stop();
}

void FolderRecovery::start(std::vector<fs::path> folders, Ended ended) {
    std::size_t count = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = std::move(ended);
        for (auto& folder : folders) {
            state_->folders.push_back(Folder{std::move(folder), false});
        }
        count = state_->folders.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
        try {
            // The thread holds its own reference to State and never touches the object, so it can
            // still finish after being detached in stop.
            threads_.emplace_back([state = state_, i](const std::stop_token& stop) {
                state->recover_folder(i, stop);
            });
        } catch (const std::system_error&) {
            // No thread: its jobs recover their own game folders when they start.
            state_->finish(i, false);
        }
    }
}

void FolderRecovery::State::recover_folder(std::size_t index, const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "folder-recovery");
    fs::path folder;
    {
        std::lock_guard lock(mutex);
        folder = folders[index].path;
    }
    fsutil::Patience within = patience;
    // Either stop ends the waits below: the thread's own or the shared one, which also fires when
    // the caller's patience is stopped.
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_stopping(patience.stop, [&either] { either.request_stop(); });
    within.stop = either.get_token();
    const auto resolved = fsutil::answer_within(
        within, folder, [folder] { return fsutil::canonicalize_or_keep(folder); });
    if (!resolved) {
        finish(index, false);
        return;
    }
    // Another spelling of a folder already being recovered waits for that one.
    std::optional<std::size_t> owner;
    {
        // Lookup and registration share one lock, so two threads with the same resolved path can't
        // both become owner. If folder 0 is /games and folder 1 a link to it, and 0 gets here
        // first, 1 finds owner 0, waits for it and reports false.
        std::lock_guard lock(mutex);
        const auto found =
            std::ranges::find(owners, *resolved, &std::pair<fs::path, std::size_t>::first);
        if (found != owners.end()) {
            owner = found->second;
        } else {
            owners.emplace_back(*resolved, index);
        }
    }
    if (owner) {
        std::unique_lock lock(mutex);
        changed.wait(lock, within.stop, [&] { return folders[*owner].ended; });
        // finish takes the same mutex, which isn't recursive, so holding it here would deadlock.
        lock.unlock();
        finish(index, false);
        return;
    }
    const bool recovered = fsutil::answer_within(within, folder, [recover = recover, folder] {
                               recover(folder);
                           }).has_value();
    finish(index, recovered);
}

// The callback runs without the mutex, so it may call ready_for, which already sees this folder as
// ended. told is set only after it returns, so wait doesn't end while a callback is still running.
void FolderRecovery::State::finish(std::size_t index, bool recovered) {
    Ended told;
    fs::path folder;
    {
        std::lock_guard lock(mutex);
        folders[index].ended = true;
        folder = folders[index].path;
        told = ended;
    }
    changed.notify_all();
    if (told) {
        told(folder, recovered);
    }
    {
        std::lock_guard lock(mutex);
        folders[index].told = true;
    }
    changed.notify_all();
}

bool FolderRecovery::ready_for(const fs::path& library) const {
    std::lock_guard lock(state_->mutex);
    const auto& folders = state_->folders;
    const auto named = std::ranges::find_if(folders, [&](const Folder& folder) {
        return library_dirs::same_path(folder.path, library);
    });
    if (named != folders.end()) {
        return named->ended;
    }
    // A library that matches no listed folder is ready only once all have ended; with an empty
    // list that is at once.
    return std::ranges::all_of(folders, &Folder::ended);
}

void FolderRecovery::wait(const std::stop_token& stop) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, stop,
                         [this] { return std::ranges::all_of(state_->folders, &Folder::told); });
}

void FolderRecovery::stop() {
    // Signals every thread before the first join, so they wind down together instead of one after
    // another.
    state_->stopping.request_stop();
    for (auto& thread : threads_) {
        if (!thread.joinable()) {
            continue;
        }
        // The last owner of what holds this recovery may let it go from one of its threads.
        if (thread.get_id() == std::this_thread::get_id()) {
            // A thread can't join itself, and a jthread left joinable would try to in its
            // destructor.
            thread.detach();
        } else {
            thread.request_stop();
            thread.join();
        }
    }
}

}  // namespace download
