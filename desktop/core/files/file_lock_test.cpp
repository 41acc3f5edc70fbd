// The lock between processes on real lock files: one holder at a time in one process and across
// two, released when the holder goes or before, a bounded wait that a stop ends, and odd entries
// at the lock file's name.
#include "files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fifo.h"
#include "testing/temp_dir.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// Looks at the entry itself through lstat, so a link counts as no regular file even when it points
// to one; a missing name gives false too.
bool a_regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(FileLock, OneHolderAtATimeUntilItGoes) {
    TempDir temp;
    const fs::path path = temp / "queue.lock";
    // Optional, so that the test can end this holder at a chosen point rather than at the end of
    // the scope.
    std::optional<FileLock> first;
    {
        auto taken = FileLock::acquire(path, 0ms);
        ASSERT_TRUE(taken) << taken.error().message();
        // The emptied `taken` is destroyed at the brace below, and that must not let go of the
        // lock now in `first`.
        first.emplace(std::move(*taken));
    }
    EXPECT_TRUE(a_regular_file_at(path));
    // The same process asks again and is refused like any other; the wait runs out after 50 ms.
    auto second = FileLock::acquire(path, 50ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), FileLock::held_elsewhere());

    // A moved lock is still held; gone with its last holder.
    FileLock moved = std::move(*first);
    // Destroys only the moved-from lock; a release here would let the next acquire succeed.
    first.reset();
    EXPECT_FALSE(FileLock::acquire(path, 0ms));
    { [[maybe_unused]] FileLock released = std::move(moved); }
    EXPECT_TRUE(FileLock::acquire(path, 0ms));
    EXPECT_TRUE(a_regular_file_at(path));  // the file stays
}

TEST(FileLock, AWaiterGetsTheLockOnceTheHolderLetsGoAndAStopEndsItsWait) {
    TempDir temp;
    const fs::path path = temp / "queue.lock";
    {
        // The optional wraps the whole result, so its reset destroys the lock inside while the
        // main thread waits.
        auto held = std::make_optional(FileLock::acquire(path, 0ms));
        ASSERT_TRUE(*held);
        // Declared after `held`, so it is joined before `held` is destroyed. The main thread
        // leaves `held` alone from here on.
        std::jthread releaser([&held] {
            std::this_thread::sleep_for(200ms);
            held.reset();
        });
        // The bound is far above the 200 ms the holder needs, so a slow machine doesn't fail the
        // test. `waited` goes at the brace, which lets the 0 ms acquire after it succeed.
        auto waited = FileLock::acquire(path, std::chrono::minutes(10));
        EXPECT_TRUE(waited) << waited.error().message();
    }
    auto held = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(held);
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    // Would wait an hour without the stop.
    auto stopped = FileLock::acquire(path, std::chrono::hours(1), stop.get_token());
    ASSERT_FALSE(stopped);
    // A wait ended by a stop gives the same error as one that ran out of time.
    EXPECT_EQ(stopped.error(), FileLock::held_elsewhere());
}

TEST(FileLock, AnotherProcessHoldsItUntilItEnds) {
    TempDir temp;
    const fs::path path = temp / "queue.lock";
    // Closing the write end of `to_child` tells the child to exit; `from_child` carries its
    // one-byte report that it has the lock.
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its copy of the write end, or its read would never see the end of the pipe.
    // It leaves by _exit, so the parent's TempDir isn't destroyed in the child as well.
    if (child == 0) {
        // Plain system calls only: the lock as any other process would take it.
        ::close(to_child[1]);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)::write(from_child[1], &ok, 1);
        char end = 0;
        (void)::read(to_child[0], &end, 1);
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    char ok = 0;
    // Blocks until the child has reported, so the acquire below can't get in first. A child that
    // died early gives 0 here, not 1.
    ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    auto refused = FileLock::acquire(path, 100ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FileLock::held_elsewhere());

    ::close(to_child[1]);  // the child reads its end and exits
    // The child exits in its own time after the close, hence a long bound instead of 0 ms.
    auto waited = FileLock::acquire(path, std::chrono::minutes(10));
    EXPECT_TRUE(waited) << waited.error().message();
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ::close(from_child[0]);
}

// Released while the holder lives on, and while a child started meanwhile (which has not run a
// program of its own, so shares the open lock file) lives on too.
TEST(FileLock, AReleaseLetsGoAtOnceWhateverSharesTheFile) {
    TempDir temp;
    const fs::path path = temp / "queue.lock";
    // Taken before the fork, so the child inherits the descriptor. An flock belongs to the open
    // file both share: closing the parent's descriptor alone would leave it locked.
    auto held = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(held) << held.error().message();
    int to_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_child[1]);
        char end = 0;
        (void)::read(to_child[0], &end, 1);
        ::_exit(0);
    }
    ::close(to_child[0]);

    held->release();
    // No wait is allowed, and the child is still blocked on its pipe, so only the release itself
    // can have freed the lock.
    auto next = FileLock::acquire(path, 0ms);
    EXPECT_TRUE(next) << next.error().message();
    held->release();                             // nothing more to let go
    EXPECT_FALSE(FileLock::acquire(path, 0ms));  // the next holder keeps it

    ::close(to_child[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST(FileLock, WhatIsNoRegularFileAtTheNameIsReplacedAndALinksTargetKept) {
    TempDir temp;
    const fs::path outside = temp / "outside.txt";
    write_file(outside, "keep me");
    struct Case {
        std::string what;
        // Puts the odd entry at the path and returns whether that worked.
        std::function<bool(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a link to a file",
         [&](const fs::path& p) { return ::symlink(outside.c_str(), p.c_str()) == 0; }},
        {"a dangling link",
         [&](const fs::path& p) {
             // The target's folder is missing too, so a creating open that followed the link would
             // fail.
             return ::symlink((temp / "nowhere" / "x").c_str(), p.c_str()) == 0;
         }},
        {"a link to a folder",
         [&](const fs::path& p) { return ::symlink(temp.path().c_str(), p.c_str()) == 0; }},
        {"a named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"an empty folder", [](const fs::path& p) { return fs::create_directory(p); }},
        {"a socket",
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The path must leave room for a final zero: with the 108 bytes of Linux, 107
             // characters fit and 108 don't.
             if (fd < 0 || p.native().size() >= sizeof address.sun_path) {
                 return false;
             }
             // copy writes no terminator; the zeroed `address` supplies it.
             p.native().copy(address.sun_path, p.native().size());
             const bool bound =
                 ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             // Closing the socket leaves its entry in the folder, which is what the case needs.
             return bound;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, d0 to d5, so no lock file of an earlier case is in the
        // way.
        const fs::path folder = temp / ("d" + std::to_string(n++));
        fs::create_directory(folder);
        const fs::path path = folder / "queue.lock";
        ASSERT_TRUE(c.plant(path));
        auto taken = FileLock::acquire(path, 0ms);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_TRUE(a_regular_file_at(path));
        EXPECT_FALSE(FileLock::acquire(path, 0ms));  // held, not merely made
    }
    // Replacing the link must neither empty nor remove the file it pointed to.
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_TRUE(fs::is_directory(temp.path()));
}

TEST(FileLock, AFolderWithFilesAtTheNameIsRefusedAndKept) {
    TempDir temp;
    const fs::path path = temp / "queue.lock";
    fs::create_directory(path);
    // One file inside is the difference from the empty folder above, which is replaced.
    write_file(path / "mine.txt", "mine");
    auto taken = FileLock::acquire(path, 0ms);
    ASSERT_FALSE(taken);
    // A different error from a held lock, so a caller can tell this from a lock that may come
    // free.
    EXPECT_NE(taken.error(), FileLock::held_elsewhere());
    EXPECT_EQ(read_file(path / "mine.txt"), "mine");
}

}  // namespace
}  // namespace fsutil
