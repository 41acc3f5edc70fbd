// The library folders' recovery at the queue's start, one thread per folder.
#include "queue/recovery.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "files/fsutil.h"

namespace download {

namespace fs = std::filesystem;

bool same_spelling(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p) {
            if (!part.empty() && part != "/") {
                out.push_back(part.string());
            }
        }
        return out;
    };
    return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

FolderRecovery::FolderRecovery(fsutil::Patience patience, Recover recover)
    : patience_(patience),
      recover_(std::move(recover)),
      stop_with_patience_(patience.stop, [this] { stopping_.request_stop(); }) {
    patience_.stop = stopping_.get_token();
}

FolderRecovery::~FolderRecovery() {
    stop();
}

void FolderRecovery::start(std::vector<fs::path> folders, Ended ended) {
    {
        std::lock_guard lock(mutex_);
        ended_ = std::move(ended);
        for (auto& folder : folders) {
            folders_.push_back(Folder{std::move(folder), false});
        }
    }
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        try {
            threads_.emplace_back([this, i](const std::stop_token& stop) { recover(i, stop); });
        } catch (const std::system_error&) {
            // No thread: its jobs recover their own game folders when they start.
            finish(i, false);
        }
    }
}

void FolderRecovery::recover(std::size_t index, const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "folder-recovery");
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        folder = folders_[index].path;
    }
    fsutil::Patience patience = patience_;
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_stopping(patience_.stop, [&either] { either.request_stop(); });
    patience.stop = either.get_token();
    const auto resolved = fsutil::answer_within(
        patience, folder, [folder] { return fsutil::canonicalize_or_keep(folder); });
    if (!resolved) {
        finish(index, false);
        return;
    }
    // Another spelling of a folder already being recovered waits for that one.
    std::optional<std::size_t> owner;
    {
        std::lock_guard lock(mutex_);
        const auto found =
            std::ranges::find(owners_, *resolved, &std::pair<fs::path, std::size_t>::first);
        if (found != owners_.end()) {
            owner = found->second;
        } else {
            owners_.emplace_back(*resolved, index);
        }
    }
    if (owner) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, patience.stop, [&] { return folders_[*owner].ended; });
        lock.unlock();
        finish(index, false);
        return;
    }
    const bool recovered = fsutil::answer_within(patience, folder, [recover = recover_, folder] {
                               recover(folder);
                           }).has_value();
    finish(index, recovered);
}

void FolderRecovery::finish(std::size_t index, bool recovered) {
    Ended ended;
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        folders_[index].ended = true;
        folder = folders_[index].path;
        ended = ended_;
    }
    changed_.notify_all();
    if (ended) {
        ended(folder, recovered);
    }
    {
        std::lock_guard lock(mutex_);
        folders_[index].told = true;
    }
    changed_.notify_all();
}

bool FolderRecovery::ready_for(const fs::path& library) const {
    std::lock_guard lock(mutex_);
    const auto named = std::ranges::find_if(
        folders_, [&](const Folder& folder) { return same_spelling(folder.path, library); });
    if (named != folders_.end()) {
        return named->ended;
    }
    return std::ranges::all_of(folders_, &Folder::ended);
}

void FolderRecovery::wait(const std::stop_token& stop) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [this] { return std::ranges::all_of(folders_, &Folder::told); });
}

void FolderRecovery::stop() {
    stopping_.request_stop();
    for (auto& thread : threads_) {
        if (!thread.joinable()) {
            continue;
        }
        // The last owner of what holds this recovery may let it go from one of its threads.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.request_stop();
            thread.join();
        }
    }
}

}  // namespace download
