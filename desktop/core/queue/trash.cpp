// The staging folders of cancelled jobs, moved aside and deleted off every command's way.
#include "queue/trash.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "files/answer_within.h"
#include "files/fsutil.h"

namespace download {
namespace {

namespace fs = std::filesystem;

// Trash names in a library folder. Not a slug, so never taken for a game.
constexpr std::string_view trash_prefix = ".tovrin-trash-";

// Entries removed between two flushes of the file system's journal. A flush by anyone else
// (the queue writing queue.json, say) carries whatever the journal holds, so a deletion that
// ran unflushed would make that small write wait for thousands of removals.
constexpr std::size_t entries_per_flush = 1000;

struct Removal {
    std::size_t unflushed = 0;
};

// Removes `name` in `dir` with everything in it, following no link, until its waiter gives up
// on it (the stop, or the folder silent too long). False when it stopped or failed; what is left
// goes at the next sweep.
bool remove_tree(const install::Dir& dir, const std::string& name, Removal& removal) {
    if (fsutil::given_up()) {
        return false;
    }
    auto st = dir.stat(name);
    if (!st || !st->has_value()) {
        return st.has_value();
    }
    if (!S_ISDIR((*st)->st_mode)) {
        if (++removal.unflushed >= entries_per_flush) {
            (void)dir.sync();
            removal.unflushed = 0;
        }
        return dir.unlink(name).has_value();
    }
    auto folder = dir.walk(name);
    if (!folder) {
        return false;
    }
    auto names = folder->list();
    if (!names) {
        return false;
    }
    for (const auto& entry : *names) {
        if (!remove_tree(*folder, entry, removal)) {
            return false;
        }
    }
    return dir.rmdir(name).has_value();
}

// The trash entries of `library`; none when it can't be listed.
std::vector<std::string> trash_names(const fs::path& library) {
    std::vector<std::string> names;
    auto dir = install::Dir::open(library);
    if (!dir) {
        return names;
    }
    auto listed = dir->list();
    for (auto& name : listed ? *listed : std::vector<std::string>{}) {
        if (name.starts_with(trash_prefix)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace

Trash::Trash(std::function<void(const std::stop_token&)> before_deletion, fsutil::Patience patience)
    : before_deletion_(std::move(before_deletion)), patience_(std::move(patience)) {}

Trash::~Trash() {
    stop();
}

bool Trash::discard(const install::Dir& from, std::string_view name,
                    const install::Dir& library_dir, const fs::path& library) {
    std::string trash_name = fmt::format("{}{}", trash_prefix, fsutil::unique_stamp());
    if (!from.rename(name, library_dir, trash_name)) {
        return false;
    }
    add(Work{library, std::move(trash_name)});
    return true;
}

void Trash::sweep(const fs::path& library) {
    add(Work{library, {}});
}

void Trash::add(Work work) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return;  // left for the sweep after the next start
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        } catch (const std::system_error&) {
            return;  // no thread now: left for the sweep after the next start
        }
    }
    work_.push_back(std::move(work));
    wake_.notify_one();
}

void Trash::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        busy_ = false;
        if (!wake_.wait(lock, stop, [this] { return !work_.empty(); })) {
            return;
        }
        Work work = std::move(work_.front());
        work_.pop_front();
        busy_ = true;
        lock.unlock();
        remove(work, stop);
        lock.lock();
    }
}

void Trash::remove(const Work& work, const std::stop_token& stop) {
    // Each step a touch of the folder on a helper that owns what it uses; this thread only
    // waits, so the stop ends it at once whatever the folder does.
    const fsutil::Patience patience{patience_.bound, stop, patience_.stuck};
    const fs::path library = work.library;
    std::vector<std::string> names;
    if (!work.name.empty()) {
        names.push_back(work.name);
    } else {
        auto listed =
            fsutil::answer_within(patience, library, [library] { return trash_names(library); });
        if (!listed) {
            return;
        }
        names = std::move(*listed);
    }
    for (const auto& name : names) {
        if (before_deletion_) {
            before_deletion_(stop);
        }
        if (stop.stop_requested()) {
            return;
        }
        const auto removed = fsutil::answer_within(patience, library, [library, name] {
            auto dir = install::Dir::open(library);
            Removal removal;
            return dir && remove_tree(*dir, name, removal);
        });
        if (!removed) {
            return;  // stopped, or the folder went silent: the rest waits for the next sweep
        }
    }
}

bool Trash::idle() {
    std::lock_guard lock(mutex_);
    return work_.empty() && !busy_;
}

void Trash::stop() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        work_.clear();
        thread = std::move(thread_);
    }
    // The thread takes the mutex to end; it is joined outside it.
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

}  // namespace download
