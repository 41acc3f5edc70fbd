#include "play/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace play::process {
namespace {

// Writes a file, creating its folders.
void put(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    core::testing::write_file(path, bytes);
}

using core::testing::TempDir;

// A stat line as the kernel writes it: pid, (name), then the fields proc(5) lists.
std::string stat_line(std::int32_t pid, std::string_view name, std::string_view state,
                      std::string_view group, std::string_view start) {
    return fmt::format("{} ({}) {} 1 {} 0 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 {} 1000 10\n", pid,
                       name, state, group, start);
}

struct FakeProc {
    TempDir dir;
    void add(std::int32_t pid, std::string_view name, std::string_view state,
             std::string_view group, std::string_view start) {
        put(dir / std::to_string(pid) / "stat", stat_line(pid, name, state, group, start));
    }
};

TEST(ProcessTable, FieldsCountFromTheLastParenthesis) {
    FakeProc proc;
    proc.add(10, "a) b (c) d", "S", "10", "777");
    // The kernel cuts a name at 15 bytes, here in the middle of "é": not UTF-8, still read.
    proc.add(11, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3", "R", "11", "888");
    const auto fields = read_stat(10, proc.dir.path());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ((*fields)[0], "S");
    EXPECT_EQ((*fields)[2], "10");
    EXPECT_EQ(start_time(10, proc.dir.path()), 777u);
    EXPECT_EQ(start_time(11, proc.dir.path()), 888u);
    EXPECT_EQ(read_stat(12, proc.dir.path()), std::nullopt);
    put(proc.dir / "13" / "stat", "13 no parenthesis S 1");
    EXPECT_EQ(read_stat(13, proc.dir.path()), std::nullopt);
    // Longer than any kernel writes, still read whole.
    proc.add(14, std::string(9000, 'n'), "S", "14", "999");
    EXPECT_EQ(start_time(14, proc.dir.path()), 999u);
    EXPECT_TRUE(is_member(14, 14, proc.dir.path()));
    EXPECT_EQ(live_member(14, proc.dir.path()), 14);
}

TEST(ProcessTable, StartTimeOnlyOfLiveProcessesWithAStrictNumber) {
    struct Case {
        std::string state;
        std::string start;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"S", "123", 123},
        {"S", "+123", 123},
        {"S", "18446744073709551615", 18446744073709551615ull},
        {"S", "18446744073709551616", std::nullopt},
        {"S", "-1", std::nullopt},
        {"S", "+", std::nullopt},
        {"S", "12a", std::nullopt},
        {"Z", "123", std::nullopt},
        {"X", "123", std::nullopt},
        {"x", "123", std::nullopt},
        {"D", "5", 5},
    };
    for (const auto& c : cases) {
        FakeProc proc;
        proc.add(20, "game", c.state, "20", c.start);
        EXPECT_EQ(start_time(20, proc.dir.path()), c.expected) << c.state << " " << c.start;
    }
    FakeProc short_line;
    put(short_line.dir / "21" / "stat", "21 (g) S 1 21 0 0");
    EXPECT_EQ(start_time(21, short_line.dir.path()), std::nullopt);
}

TEST(ProcessTable, GroupAliveSkipsZombiesAndOtherEntries) {
    FakeProc proc;
    proc.add(30, "leader", "Z", "30", "1");  // a zombie counts as gone
    proc.add(31, "member", "S", "30", "2");
    proc.add(40, "zombie", "Z", "40", "3");
    proc.add(50, "other", "S", "+50", "4");
    put(proc.dir / "self" / "stat", stat_line(60, "self", "S", "60", "5"));
    put(proc.dir / "61" / "stat", "garbage");
    EXPECT_TRUE(group_alive(30, proc.dir.path()));
    EXPECT_FALSE(group_alive(40, proc.dir.path()));
    EXPECT_TRUE(group_alive(50, proc.dir.path()));
    EXPECT_FALSE(group_alive(60, proc.dir.path()));
    EXPECT_FALSE(group_alive(30, proc.dir / "missing"));
    EXPECT_EQ(live_member(30, proc.dir.path()), 31);
    EXPECT_EQ(live_member(40, proc.dir.path()), std::nullopt);
    EXPECT_TRUE(is_member(31, 30, proc.dir.path()));
    EXPECT_FALSE(is_member(30, 30, proc.dir.path()));  // the zombie leader
    EXPECT_FALSE(is_member(31, 50, proc.dir.path()));
}

TEST(ProcessTable, LivenessTellsTheGameFromAStranger) {
    FakeProc proc;
    proc.add(70, "game", "S", "70", "100");
    proc.add(80, "child", "S", "81", "100");  // pid 81 is free; its group lives
    EXPECT_EQ(liveness(70, 100, proc.dir.path()), Liveness::same_process);
    EXPECT_EQ(liveness(70, 99, proc.dir.path()), Liveness::stranger);
    EXPECT_EQ(liveness(70, 0, proc.dir.path()), Liveness::stranger);
    EXPECT_EQ(liveness(81, 5, proc.dir.path()), Liveness::group_only);
    EXPECT_EQ(liveness(82, 5, proc.dir.path()), Liveness::gone);
}

// Children that sleep until killed, each put in a process group by both sides of the fork, so
// it is in its group before the parent looks. All are killed and reaped at the end.
class Sleepers {
  public:
    Sleepers() = default;
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;
    ~Sleepers() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A sleeper in `group`, or leading a group of its own for 0.
    pid_t start(pid_t group) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, group);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() == parent) {
                for (;;) {
                    ::pause();
                }
            }
            ::_exit(0);
        }
        EXPECT_GT(pid, 0);
        ::setpgid(pid, group);
        pids_.push_back(pid);
        return pid;
    }
    // Kills the sleeper and waits until it is a zombie, leaving it unreaped.
    void kill(pid_t pid) {
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    void reap(pid_t pid) {
        EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
        std::erase(pids_, pid);
    }

  private:
    std::vector<pid_t> pids_;
};

// The scan of the real table asks the kernel for each process's group; the same table reached
// through a link is read stat file by stat file. Both must find the same member as the group's
// processes end and new ones join it.
TEST(ProcessTable, ScanFollowsARealGroupWhoseProcessesComeAndGo) {
    Sleepers sleepers;
    TempDir dir;
    std::filesystem::create_directory_symlink(proc_root, dir / "proc");
    const auto member = [&](pid_t group) {
        const auto found = live_member(static_cast<std::uint32_t>(group));
        EXPECT_EQ(found, live_member(static_cast<std::uint32_t>(group), dir / "proc"));
        return found;
    };
    const pid_t leader = sleepers.start(0);
    const pid_t first = sleepers.start(leader);
    const auto found = member(leader);
    EXPECT_TRUE(found == leader || found == first);

    sleepers.kill(leader);  // a zombie leader no longer counts
    EXPECT_EQ(member(leader), first);
    sleepers.reap(leader);  // its pid is free, its group lives on
    EXPECT_EQ(member(leader), first);

    const pid_t second = sleepers.start(leader);  // joins after the leader has gone
    sleepers.kill(first);
    sleepers.reap(first);
    EXPECT_EQ(member(leader), second);

    // Only a zombie is left: the kernel still knows the group, the scan finds no live member.
    sleepers.kill(second);
    EXPECT_EQ(::kill(-leader, 0), 0);
    EXPECT_EQ(member(leader), std::nullopt);
    sleepers.reap(second);
    EXPECT_EQ(member(leader), std::nullopt);
    EXPECT_EQ(liveness(leader, 1), Liveness::gone);
}

TEST(ProcessTable, ReadsTheRealTable) {
    const auto own = start_time(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(*own, 0u);
    EXPECT_TRUE(group_alive(static_cast<std::uint32_t>(::getpgrp())));
    EXPECT_EQ(liveness(static_cast<std::int32_t>(::getpid()), *own), Liveness::same_process);
}

}  // namespace
}  // namespace play::process
