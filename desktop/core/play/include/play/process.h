// Readers of the Linux process table: a process's stat fields, its start time, whether any
// process of a group lives, and the one identity rule that the watcher, the force stop and the
// recovery share. The table's root is a parameter so tests and benchmarks can use a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace play::process {

inline const std::filesystem::path proc_root = "/proc";

// The fields after the last ")" of <root>/<pid>/stat, split at white space. The file is read
// as bytes: the kernel cuts long names mid-character. Absent when it cannot be read.
std::optional<std::vector<std::string>> read_stat(std::int32_t pid,
                                                  const std::filesystem::path& root = proc_root);

// The start time (clock ticks after boot) of a live process; absent for no process, a zombie
// or a dead one.
std::optional<std::uint64_t> start_time(std::int32_t pid,
                                        const std::filesystem::path& root = proc_root);

// True when a live process (not a zombie) belongs to process group `group`.
bool group_alive(std::uint32_t group, const std::filesystem::path& root = proc_root);

// A live member of the group, found by a scan of the whole table; absent when there is none.
// On the real table the kernel gives each listed process's group, and only the group's own
// stat files are read.
std::optional<std::int32_t> live_member(std::uint32_t group,
                                        const std::filesystem::path& root = proc_root);

// Whether `pid` is live and still in process group `group`: one stat read, so a watcher that
// found a member once looks at it first instead of scanning the table again.
bool is_member(std::int32_t pid, std::uint32_t group,
               const std::filesystem::path& root = proc_root);

// Strict unsigned decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// What a recorded game (pid and its start time, 0 when unknown) is now.
enum class Liveness {
    same_process,  // the pid's process has the recorded start time
    stranger,      // the pid's process has another start time: someone else's program
    group_only,    // the pid is free but its process group still has a live member
    gone,
};

// A recorded start time of 0 never matches: a live pid then counts as a stranger.
Liveness liveness(std::int32_t pid, std::uint64_t recorded_start,
                  const std::filesystem::path& root = proc_root);

}  // namespace play::process
