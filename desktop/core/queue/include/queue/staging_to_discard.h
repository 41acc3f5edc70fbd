// The cancelled jobs whose staging is still to be taken aside, kept in memory and in
// "staging-to-discard.json" beside queue.json (the jobs in queue.json's own form). A job is noted
// when it is cancelled and dropped once its staging is aside in the folder its library's mark
// names (not while the drive is away), or once a new run of its game in that folder takes the
// staging up; so neither the job's leaving the list (past the finished jobs kept) nor an exit
// before its work ended loses what must be cleaned: the next start reads it. A note is a job's id
// with its game and folder: ids start again at 1 when queue.json is gone, so an id alone may name
// another game's note. What the file holds is read as input: the queue acts on a note only in a
// listed library folder. Not thread-safe: the queue calls it under its mutex. A write that fails
// leaves the notes here as they are, held as unwritten until a write works: the queue writes them
// again with each write of queue.json and tells why meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/core_error.h"
#include "fetch/queue_records.h"

namespace download {

class StagingToDiscard {
  public:
    explicit StagingToDiscard(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads the file, its name not followed. A file that doesn't read holds nothing; one that
    // holds a note whose game is no game's name (a name that leads out of its folder) keeps the
    // others. Either, and whatever else stands at the name (a link, a folder, a pipe), is taken
    // aside as "{file}.corrupt" first, and the notes that read are written back.
    void load();
    void note(const Job& job);
    // True when the job (its id, game and folder) was noted.
    bool contains(const Job& job) const;
    void drop(const Job& job);
    // Drops the jobs of `slug` in `library`, whose staging a new run takes up.
    void drop_game(const std::string& slug, const std::filesystem::path& library);
    std::vector<Job> all() const { return jobs_; }
    // Writes the notes again when the last write failed; does nothing otherwise.
    void write_unwritten();
    // Why the file does not hold the notes as they are here, when it does not (the sentence of
    // `queue::failures::notes_not_saved`): the last write, or the removal of the file once no
    // note was left, failed.
    std::optional<std::string> unwritten() const;
    // From now on the file is another queue's: nothing is written again.
    void close() { closed_ = true; }

  private:
    // Writes the notes, or removes the file when none is left; a failure is kept in
    // `unwritten_`, a success clears it.
    void write();

    const std::filesystem::path file_;
    std::vector<Job> jobs_;
    std::optional<core::CoreError> unwritten_;
    bool closed_ = false;
};

}  // namespace download
