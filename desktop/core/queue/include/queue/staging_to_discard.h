// The cancelled jobs whose staging is still to be taken aside, kept in memory and in
// "staging-to-discard.json" beside queue.json (the jobs in queue.json's own form). A job is noted
// when it is cancelled and dropped once its staging is aside, or once a new run of its game in
// that folder takes the staging up; so neither the job's leaving the list (past the finished
// jobs kept) nor an exit before its work ended loses what must be cleaned: the next start reads
// it. Not thread-safe: the queue calls it under its mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fetch/queue_records.h"

namespace download {

class StagingToDiscard {
  public:
    explicit StagingToDiscard(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads the file; one that doesn't read holds nothing (it is replaced by the next note).
    void load();
    void note(const Job& job);
    // True when the job was noted.
    bool contains(std::uint64_t id) const { return jobs_.contains(id); }
    void drop(std::uint64_t id);
    // Drops the jobs of `slug` in `library`, whose staging a new run takes up.
    void drop_game(const std::string& slug, const std::filesystem::path& library);
    std::vector<Job> all() const;
    // From now on the file is another queue's: nothing is written again.
    void close() { closed_ = true; }

  private:
    void write();

    const std::filesystem::path file_;
    std::map<std::uint64_t, Job> jobs_;
    bool closed_ = false;
};

}  // namespace download
