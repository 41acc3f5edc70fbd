// The register of folders that don't answer: a folder whose touch is still stuck after its caller
// gave up on it, or whose glance has not answered yet, so that later touches of it give up at once
// rather than wait the bound again and start another.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fsutil {

// The folder however it is spelled: "/a/b/", "/a//b" and "/a/c/../b" are "/a/b".
std::string folder_key(const std::filesystem::path& folder);

// The folders whose touch is still stuck after its caller gave up on it, until that touch ends.
// Safe to share between threads.
class StuckFolders {
  public:
    // Counts its folder as stuck while it lives: for work given up on that goes on in the folder
    // on a thread of its own (a job's writes), which owns the hold, so that nothing else starts
    // there and later touches give up at once until that thread ends.
    class Hold {
      public:
        Hold() = default;
        Hold(std::shared_ptr<StuckFolders> stuck, const std::filesystem::path& folder);
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

      private:
        std::shared_ptr<StuckFolders> stuck_;
        std::string key_;
    };

    bool contains(const std::filesystem::path& folder) const;
    // True while a glance gave up on a touch of the folder that has not answered yet, not for the
    // bound either: later glances give up at once rather than wait and start another.
    bool glanced(const std::filesystem::path& folder) const;

    // Called by `answer_within` and `glance_at` only.
    void add(const std::string& key);
    void remove(const std::string& key);
    void add_glanced(const std::string& key);
    void remove_glanced(const std::string& key);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> stuck_;    // folder: touches still stuck
    std::map<std::string, std::size_t, std::less<>> glanced_;  // folder: glances unanswered
};

}  // namespace fsutil
