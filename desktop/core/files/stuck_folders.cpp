// The register of folders that don't answer.
#include "files/stuck_folders.h"

#include <utility>

namespace fsutil {

namespace {

// One fewer of `key` in `counts`; gone at none.
void count_down(std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key) {
    // An unknown key stops at the first test, so a count is never taken below zero and wrapped.
    if (auto found = counts.find(key); found != counts.end() && --found->second == 0) {
        counts.erase(found);
    }
}

}  // namespace

// Spellings of one folder share a key: `/games/a/../b/` becomes `/games/b/`, then `/games/b`. Only
// the text is worked on, so links are not resolved and the drive is not asked.
std::string folder_key(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal.string();
}

// The key is kept so that the release takes down the same entry; with a null `stuck` nothing is
// counted.
StuckFolders::Hold::Hold(std::shared_ptr<StuckFolders> stuck, const std::filesystem::path& folder)
    : stuck_(std::move(stuck)), key_(folder_key(folder)) {
    if (stuck_) {
        stuck_->add(key_);
    }
}

StuckFolders::Hold& StuckFolders::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        if (stuck_) {
            stuck_->remove(key_);
        }
        // The count changes hands without touching the register: the move leaves `other.stuck_`
        // null, so its destructor takes nothing down.
        stuck_ = std::move(other.stuck_);
        key_ = std::move(other.key_);
    }
    return *this;
}

StuckFolders::Hold::~Hold() {
    if (stuck_) {
        stuck_->remove(key_);
    }
}

bool StuckFolders::contains(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    return stuck_.contains(folder_key(folder));
}

void StuckFolders::add(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++stuck_[key];
}

void StuckFolders::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    count_down(stuck_, key);
}

bool StuckFolders::glanced(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    return glanced_.contains(folder_key(folder));
}

// `key` must be in the form `folder_key` gives, or `glanced` will not find it.
void StuckFolders::add_glanced(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++glanced_[key];
}

void StuckFolders::remove_glanced(const std::string& key) {
    std::lock_guard lock(mutex_);
    count_down(glanced_, key);
}

}  // namespace fsutil
