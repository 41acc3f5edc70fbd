/*
 * Exercises atomic writes, bounded reads, disk-space lookup and path resolution on real files,
 * links, pipes and sockets in temporary folders. After a write the tests compare the target's
 * content and often the exact folder listing, so a temporary file left behind fails them even when
 * the content is right. Failures are told apart by error code or message. The working folder,
 * umask, file-size limit and signal handler belong to the whole process, so a test that changes
 * one restores it before its next ASSERT, which would otherwise leave the function with the change
 * in place.
 */
#include "files/fsutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/core_error.h"
#include "testing/child_process.h"
#include "testing/fifo.h"
#include "testing/fifo_drain.h"
#include "testing/fsync_trace.h"
#include "testing/given_up_touch.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;
using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// write_atomic runs in this process for the direct calls, so the pid here is the one it puts in
// the temporary name.
std::string pid_suffix() {
    return fmt::format(".tmp-{}", ::getpid());
}

// lstat reports a link's own mode rather than its target's. The mask drops the file-type bits and
// keeps the permissions with setuid, setgid and sticky, so results compare directly with values
// such as 0600.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(TempFileName, DotNameTmpPid) {
    // The trailing slash of "a/b/" is trimmed, so b is the name. "a/.." ends in a name that cannot
    // serve and "/" has none, so both fall back to "file". The byte 0xFF is not UTF-8 and becomes
    // U+FFFD, the three bytes EF BF BD.
    const struct {
        fs::path target;
        std::string name;
    } cases[] = {
        {"/data/settings.json", ".settings.json"},
        {"settings.json", ".settings.json"},
        {"a/b/", ".b"},
        {"a/..", ".file"},
        {"/", ".file"},
        {"dir/\xff"
         "x.json",
         ".\xEF\xBF\xBDx.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(temp_file_name(c.target), c.name + pid_suffix()) << c.target;
    }
}

// Neither a nor b exists beforehand; write_atomic creates both before it opens the temporary file
// beside the target.
TEST(WriteAtomic, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
    TempDir tmp;
    ASSERT_TRUE(write_atomic(tmp / "a/b/c.json", "{}").has_value());
    EXPECT_EQ(read_file(tmp / "a/b/c.json"), "{}");
    EXPECT_EQ(folder_names(tmp / "a/b"), std::vector<std::string>{"c.json"});
}

TEST(WriteAtomic, ReplacesTheOldContentWhole) {
    TempDir tmp;
    // The old content is far longer than the new, so writing over it in place without truncating
    // would leave a tail of 'o' after "new".
    write_file(tmp / "f.json", std::string(10000, 'o'));
    ASSERT_TRUE(write_atomic(tmp / "f.json", "new").has_value());
    EXPECT_EQ(read_file(tmp / "f.json"), "new");
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"f.json"});
}

// A bare file name has an empty parent path, which folder_of turns into ".", so the temporary file
// and the rename both stay in the working folder.
TEST(WriteAtomic, TargetWithoutFolderGoesToTheWorkingFolder) {
    TempDir tmp;
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.path());
    const auto result = write_atomic("settings.json", "{}");
    // Restored before the assertion, since a failed ASSERT returns at once and later tests would
    // run in this folder.
    fs::current_path(previous);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(read_file(tmp / "settings.json"), "{}");
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"settings.json"});
}

// rename replaces the directory entry itself, so the link goes and the file it pointed to keeps
// its bytes.
TEST(WriteAtomic, SymbolicLinkAtTheTargetIsReplacedNotFollowed) {
    TempDir tmp;
    write_file(tmp / "elsewhere", "keep");
    fs::create_symlink(tmp / "elsewhere", tmp / "link.json");
    ASSERT_TRUE(write_atomic(tmp / "link.json", "new").has_value());
    EXPECT_FALSE(fs::is_symlink(tmp / "link.json"));
    EXPECT_EQ(read_file(tmp / "link.json"), "new");
    EXPECT_EQ(read_file(tmp / "elsewhere"), "keep");
}

// Creating the folder a/b fails because a is a regular file, and write_atomic returns before it
// has made a temporary name.
TEST(WriteAtomic, FileInPlaceOfAFolderFailsBeforeWriting) {
    TempDir tmp;
    write_file(tmp / "a", "file");
    const auto result = write_atomic(tmp / "a/b/c.json", "{}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(read_file(tmp / "a"), "file");
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"a"});
}

TEST(WriteAtomic, UnopenableTemporaryFileKeepsTheOldTarget) {
    TempDir tmp;
    write_file(tmp / "c.json", "old");
    // Something that is not ours holds the temporary name; it is left alone.
    const fs::path blocker = tmp / temp_file_name(tmp / "c.json");
    fs::create_directory(blocker);
    const auto result = write_atomic(tmp / "c.json", "new");
    ASSERT_FALSE(result.has_value());
    // The stale scan passes over the blocker, since it is a folder and carries this process's own
    // pid. The error comes from the unlink that clears the temporary name, before the target is
    // touched.
    EXPECT_EQ(result.error(), std::errc::is_a_directory);
    EXPECT_EQ(read_file(tmp / "c.json"), "old");
    EXPECT_TRUE(fs::is_directory(blocker));
}

// write_atomic unlinks whatever holds its temporary name and then creates the file with O_EXCL.
// Opening the leftover instead would write through a link or wait on a pipe.
TEST(WriteAtomic, WhateverALeftoverTemporaryNameHoldsTheBytesGoOnlyToTheTarget) {
    enum class Leftover { file, link_to_a_file, dangling_link, named_pipe };
    const struct {
        Leftover leftover;
        // For the dangling link this list proves the most: had the open followed the link,
        // "elsewhere" would have been created and would show up here.
        std::vector<std::string> names;  // in the folder afterwards
    } cases[] = {
        {Leftover::file, {"c.json"}},
        {Leftover::link_to_a_file, {"c.json", "elsewhere"}},
        {Leftover::dangling_link, {"c.json"}},
        {Leftover::named_pipe, {"c.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.leftover));
        TempDir tmp;
        write_file(tmp / "c.json", "old");
        const fs::path temp = tmp / temp_file_name(tmp / "c.json");
        // Filled in the pipe case only, so the check after the write is skipped for the other
        // leftovers.
        std::optional<core::testing::FifoDrain> pipe;
        switch (c.leftover) {
            case Leftover::file:
                write_file(temp, std::string(10000, 's'));
                break;
            case Leftover::link_to_a_file:
                write_file(tmp / "elsewhere", "keep");
                fs::create_symlink(tmp / "elsewhere", temp);
                break;
            case Leftover::dangling_link:
                fs::create_symlink(tmp / "elsewhere", temp);
                break;
            case Leftover::named_pipe:
                pipe.emplace(temp);
                ASSERT_TRUE(pipe->made());
                pipe->watch();
                break;
        }
        const auto result = write_atomic(tmp / "c.json", "new");
        if (pipe) {
            EXPECT_TRUE(pipe->settle()) << "the write waited on the pipe";
        }
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(read_file(tmp / "c.json"), "new");
        EXPECT_EQ(folder_names(tmp.path()), c.names);
        if (c.leftover == Leftover::link_to_a_file) {
            EXPECT_EQ(read_file(tmp / "elsewhere"), "keep");
        }
    }
}

TEST(WriteAtomic, RemovesTheTemporaryFilesOfTheTargetThatGoneWritersLeft) {
    TempDir tmp;
    write_file(tmp / "c.json", "old");
    write_file(tmp / "elsewhere", "keep");
    // Stays in scope until the test ends, so its pid still answers kill(pid, 0) during the write
    // and the file with that pid counts as a live writer's.
    const core::testing::WaitingChild live;
    ASSERT_GT(live.pid(), 0);
    // temp_file_name can only give this process's pid, so the names of other writers are built by
    // hand in the same form. The pid check exposes a helper that failed: a name with pid 0 or -1
    // would be kept for the wrong reason.
    const auto temp_of = [](std::string_view name, pid_t pid) {
        EXPECT_GT(pid, 0);
        return fmt::format(".{}.tmp-{}", name, pid);
    };
    enum class Kind { file, folder, link };
    // Only regular files with this target's prefix and a gone pid may go. The last name ends in
    // "x", so the pid parse stops short of the end and the name is not taken for a writer's. The
    // entries exist side by side, so the folder and the link need names that no earlier case has
    // taken.
    const struct {
        std::string name;
        Kind kind;
        bool kept;
    } cases[] = {
        {temp_of("c.json", core::testing::gone_pid()), Kind::file, false},
        {temp_of("c.json", core::testing::gone_pid()), Kind::file, false},
        {temp_of("c.json", live.pid()), Kind::file, true},  // a writer still at work
        {temp_of("c.json", core::testing::gone_pid()), Kind::folder, true},
        {temp_of("c.json", core::testing::gone_pid()), Kind::link, true},
        {temp_of("d.json", core::testing::gone_pid()), Kind::file, true},  // another target's
        {temp_of("c.json", core::testing::gone_pid()) + "x", Kind::file, true},
    };
    std::vector<std::string> kept{"c.json", "elsewhere"};
    for (const auto& c : cases) {
        switch (c.kind) {
            case Kind::file:
                write_file(tmp / c.name, "stale");
                break;
            case Kind::folder:
                fs::create_directory(tmp / c.name);
                write_file(tmp / c.name / "inside", "keep");
                break;
            case Kind::link:
                fs::create_symlink(tmp / "elsewhere", tmp / c.name);
                break;
        }
        if (c.kept) {
            kept.push_back(c.name);
        }
    }
    // The listing is compared element by element, so the expected names must be in sorted order
    // too.
    std::sort(kept.begin(), kept.end());
    ASSERT_TRUE(write_atomic(tmp / "c.json", "new").has_value());
    EXPECT_EQ(read_file(tmp / "c.json"), "new");
    EXPECT_EQ(folder_names(tmp.path()), kept);
    EXPECT_EQ(read_file(tmp / "elsewhere"), "keep");
}

TEST(WriteAtomic, UnwritableFolderFailsWithoutLeavingATemporaryFile) {
    TempDir tmp;
    write_file(tmp / "c.json", "old");
    // Readable and searchable for everyone, writable for no one but the superuser, which the
    // writer is not.
    ::chmod(tmp.path().c_str(), 0555);
    // The superuser may write despite mode 0555, so the write has to run as another user for the
    // refusal to happen. The callback hands back text, which is why the error is compared by its
    // message.
    const std::string outcome = core::testing::as_unprivileged_user([&] {
        const auto result = write_atomic(tmp / "c.json", "new");
        return result ? std::string("written") : result.error().message();
    });
    ::chmod(tmp.path().c_str(), 0700);
    EXPECT_EQ(outcome, std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(read_file(tmp / "c.json"), "old");
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"c.json"});
}

TEST(WriteAtomic, FailedWriteRemovesTheTemporaryFileAndKeepsTheOldTarget) {
    TempDir tmp;
    write_file(tmp / "c.json", "old");
    // A file-size limit makes the write itself fail part-way.
    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // write fail with EFBIG, the error expected below.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered; the unchanged hard limit lets the old value be set again
    // without privileges. Of the 100000 bytes at most 4096 fit, so the temporary file already
    // exists and holds data when the write fails.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto result = write_atomic(tmp / "c.json", std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::file_too_large);
    EXPECT_EQ(read_file(tmp / "c.json"), "old");
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"c.json"});
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporaryFile) {
    TempDir tmp;
    // A file cannot be renamed over a folder, so the write gets through to its last step and fails
    // there. The guard is still armed at that point and unlinks the temporary file.
    fs::create_directories(tmp / "c.json/inner");
    const auto result = write_atomic(tmp / "c.json", "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fs::is_directory(tmp / "c.json/inner"));
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"c.json"});
}

// A file larger than one block is flushed range by range first, each range an answer to a
// bounded touch, and then as a whole as any other: what is durable before the rename is the same.
TEST(WriteAtomic, FlushesTheFileBeforeTheRenameAndThenTheFolder) {
    TempDir tmp;
    // The expected names are built on the resolved folder, so a link in the temporary folder's own
    // path cannot make them differ from the traced ones.
    const fs::path folder = fs::canonical(tmp.path());
    write_file(tmp / "c.json", "old");
    constexpr std::size_t mib = 1024 * 1024;
    // Three full blocks of 1 MiB and 5 bytes more, so the ranges start at 0, 1, 2 and 3 MiB and
    // the last one covers only those 5 bytes.
    const std::string large(3 * mib + 5, 'x');
    const struct {
        Flush flush;
        std::string_view bytes;
        std::vector<std::uint64_t> ranges;
    } cases[] = {
        {Flush::file_and_folder, "new", {}},
        {Flush::file_only, "new", {}},
        {Flush::file_and_folder, large, {0, mib, 2 * mib, 3 * mib}},
    };
    for (const auto& c : cases) {
        const auto trace = core::testing::traced_flushes([&] {
            static_cast<void>(write_atomic(tmp / "c.json", c.bytes, Access::standard, c.flush));
        });
        ASSERT_EQ(trace.error, "");
        // Uses the pid the trace reports, not getpid(), because the temporary name carries the pid
        // of the process that did the write.
        const auto temp = (folder / fmt::format(".c.json.tmp-{}", trace.pid)).string();
        // Order counts. The large write expects six entries: four ranges, the whole file, then the
        // folder. The small file_only write expects one. The file is listed under its temporary
        // name, which it bears only until the rename, and the folder comes last because it is
        // synced after the rename.
        std::vector<std::string> expected;
        for (const auto at : c.ranges) {
            expected.push_back(fmt::format("{} @{}", temp, at));
        }
        expected.push_back(temp);
        if (c.flush == Flush::file_and_folder) {
            expected.push_back(folder.string());
        }
        EXPECT_EQ(trace.flushed, expected) << c.bytes.size();
        EXPECT_EQ(read_file(tmp / "c.json"), c.bytes);
    }
}

TEST(WriteAtomic, FileModes) {
    TempDir tmp;
    // A fixed umask makes the standard mode predictable: 0666 without the bits of 022 is 0644. The
    // secret is set to exactly 0600 whatever the umask.
    const mode_t old_mask = ::umask(022);
    // A leftover temporary file from an earlier run must not lend its mode to a secret.
    write_file(tmp / temp_file_name(tmp / "secret"), "stale");
    ::chmod((tmp / temp_file_name(tmp / "secret")).c_str(), 0666);
    // Both outcomes are kept as flags so that the umask is back in place before an assertion can
    // end the test.
    const bool secret_written = write_atomic(tmp / "secret", "key", Access::owner_only).has_value();
    const bool plain_written = write_atomic(tmp / "plain.json", "{}").has_value();
    ::umask(old_mask);
    ASSERT_TRUE(secret_written);
    ASSERT_TRUE(plain_written);
    EXPECT_EQ(mode_of(tmp / "secret"), 0600u);
    EXPECT_EQ(read_file(tmp / "secret"), "key");
    EXPECT_EQ(mode_of(tmp / "plain.json"), 0644u);
}

TEST(ReadText, RefusesTextThatIsNotUtf8) {
    TempDir tmp;
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and no continuation byte. The good
    // file below has 0xA9 in that place, which completes the character.
    write_file(tmp / "bad.json", "{\"a\":\"\xC3\x28\"}");
    const auto bad = read_text(tmp / "bad.json", 100);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(core::CoreError::from_io(bad.error()).message(),
              "stream did not contain valid UTF-8");

    // A failed open keeps its own error: read_text checks the encoding only when there is text.
    const auto missing = read_text(tmp / "missing.json", 100);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    write_file(tmp / "good.json", "{\"a\":\"\xC3\xA9\"}");
    EXPECT_EQ(read_text(tmp / "good.json", 100), "{\"a\":\"\xC3\xA9\"}");
}

TEST(ReadBytes, ReadsUpToTheBoundAndRefusesMore) {
    TempDir tmp;
    write_file(tmp / "five", "12345");
    write_file(tmp / "empty", "");
    // The bound is inclusive: 5 bytes pass a bound of 5, while a bound of 4 is refused from the
    // size fstat reports, before a byte is read. An empty file passes even a bound of 0.
    EXPECT_EQ(read_bytes(tmp / "five", 5), "12345");
    EXPECT_EQ(read_bytes(tmp / "empty", 0), "");
    EXPECT_EQ(read_bytes(tmp / "five", 4).error(), FileErrc::too_large);
    EXPECT_EQ(core::CoreError::from_io(make_error_code(FileErrc::too_large)).message(),
              "file is too large");
    // A file that the system reports as empty although it has content is counted as read.
    EXPECT_EQ(read_bytes("/proc/self/stat", 2).error(), FileErrc::too_large);
}

TEST(ReadBytes, ReadErrorsCarryTheirReason) {
    TempDir tmp;
    // Opening a folder read-only succeeds, so this error comes from the check of the file type
    // after the open, not from a read.
    EXPECT_EQ(read_bytes(tmp.path(), 100).error(), std::errc::is_a_directory);
    EXPECT_EQ(read_bytes(tmp / "missing", 100).error(), std::errc::no_such_file_or_directory);
    // Reading memory that is not mapped fails part-way with an input/output error.
    EXPECT_EQ(read_bytes("/proc/self/mem", 100).error(), std::errc::io_error);
}

TEST(ReadBytes, OnlyARegularFileIsReadAndNothingElseHoldsTheCall) {
    TempDir tmp;
    core::testing::FifoInPlace fifo(tmp / "settings.json");
    ASSERT_TRUE(fifo.made());
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (tmp / "socket").string();
    // Strictly shorter than the field, so at least one zero byte of the cleared address remains to
    // end the path. A long temporary path stops the test here instead of overrunning the field.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // bind is what creates the socket file in the folder; nothing has to listen or connect.
    // Opening that file fails with ENXIO, and open_regular then looks up the type by name to
    // report a socket.
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    write_file(tmp / "file", "x");
    fs::create_symlink(tmp / "file", tmp / "link");
    fs::create_symlink(tmp / "settings.json", tmp / "link-to-pipe");

    struct Case {
        fs::path path;
        std::string message;
    };
    // Links are followed by default, so the link to the pipe is refused for what it points to. The
    // folder's error is a system one, so its message carries the errno number that the others
    // lack.
    const std::vector<Case> cases = {
        {tmp / "settings.json", "is a named pipe, not a regular file"},
        {tmp / "link-to-pipe", "is a named pipe, not a regular file"},
        {"/dev/zero", "is a device, not a regular file"},
        {"/dev/null", "is a device, not a regular file"},
        {tmp / "socket", "is a socket, not a regular file"},
        {tmp.path(), "Is a directory (os error 21)"},
    };
    fifo.watch();
    for (const auto& c : cases) {
        const auto read = read_bytes(c.path, 100);
        ASSERT_FALSE(read.has_value()) << c.path;
        EXPECT_EQ(core::CoreError::from_io(read.error()).message(), c.message) << c.path;
        // Only the folder is reported with a system error instead of one of this library's own
        // codes, so is_not_regular is false for it alone.
        EXPECT_EQ(is_not_regular(read.error()), c.path != tmp.path()) << c.path;
    }
    EXPECT_TRUE(fifo.settle()) << "a reader waited on the pipe";
    ::close(listening);

    EXPECT_EQ(read_bytes(tmp / "link", 100), "x");
    // With Links::refuse the open itself fails on a link in the last place, even though this one
    // leads to a regular file that was read just above.
    EXPECT_EQ(open_regular(tmp / "link", Links::refuse).error(),
              std::errc::too_many_symbolic_link_levels);
    auto opened = open_regular(tmp / "file", Links::refuse);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << "reads block again";
    // The names below are looked up relative to this descriptor, so the folder's path plays no
    // part in them.
    UniqueFd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(open_regular_at(folder.get(), "settings.json").error(), FileErrc::named_pipe);
    EXPECT_TRUE(open_regular_at(folder.get(), "file").has_value());
}

TEST(ReadAll, ReadsAPipeFromItsDescriptorWithinTheBound) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The write end is closed before reading; while it stayed open, read_all would wait for more
    // after "abc" instead of seeing the end.
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
    EXPECT_EQ(read_all(ends[0], 3), "abc");
    ::close(ends[0]);
    ASSERT_EQ(::pipe(ends), 0);
    // A pipe reports no size up front, so the excess shows only once the bytes arrive: 4 read
    // against 3 allowed.
    ASSERT_EQ(::write(ends[1], "abcd", 4), 4);
    ::close(ends[1]);
    EXPECT_EQ(read_all(ends[0], 3).error(), FileErrc::too_large);
    ::close(ends[0]);
    // The failed fstat only skips the size check; the error returned is that of the read.
    EXPECT_EQ(read_all(-1, 3).error(), std::errc::bad_file_descriptor);
}

TEST(CoreErrorFromIo, SystemErrorsCarryTheirNumber) {
    const auto error = core::CoreError::from_errno(ENOENT);
    EXPECT_EQ(error.code(), "io");
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(error.transient());
    // The library's own codes have no errno behind them, so the message comes without a number.
    EXPECT_EQ(core::CoreError::from_io(make_error_code(FileErrc::write_zero)).message(),
              "failed to write whole buffer");
}

TEST(DiskSpace, MissingPathIsMeasuredOnItsNearestExistingAncestor) {
    TempDir tmp;
    const DiskSpace here = disk_space(tmp.path());
    ASSERT_TRUE(here.total.has_value());
    ASSERT_TRUE(here.available.has_value());
    const DiskSpace deeper = disk_space(tmp / "new/deeper");
    // Neither "new" nor "deeper" exists, so the search climbs two levels and measures tmp. Totals
    // can be compared, but free space may change between the two calls, so only its presence is
    // checked.
    EXPECT_EQ(deeper.total, here.total);
    EXPECT_TRUE(deeper.available.has_value());
    EXPECT_TRUE(available_bytes(tmp / "new").has_value());
    // Measuring a path must not create it.
    EXPECT_FALSE(fs::exists(tmp / "new"));
}

TEST(CanonicalizeOrKeep, ResolvesLinksAndDotsOrKeepsThePath) {
    TempDir tmp;
    const fs::path real = fs::canonical(tmp.path());
    fs::create_directory(tmp / "games");
    fs::create_symlink(tmp / "games", tmp / "link");
    // The link is resolved before the "..": link leads to games, whose parent is tmp, and from
    // there the path goes back down into games.
    EXPECT_EQ(canonicalize_or_keep(tmp / "link/../games/."), real / "games");
    EXPECT_EQ(canonicalize_or_keep(tmp / "link"), real / "games");
    const fs::path missing = tmp / "x/../missing/./y";
    // Compared as native text, because a path that cannot be resolved must come back exactly as
    // given, dots included.
    EXPECT_EQ(canonicalize_or_keep(missing).native(), missing.native());
}

// A touch given up makes no drive call: its look at the path's parts is refused too, and the
// path is kept as it was given.
TEST(CanonicalizeOrKeep, AGivenUpTouchLooksAtNothing) {
    TempDir tmp;
    fs::create_directory(tmp / "games");
    // The link is valid and would resolve to games, so getting it back unchanged shows that the
    // lookup was refused and did not merely fail.
    fs::create_symlink(tmp / "games", tmp / "link");
    fs::path seen;
    EXPECT_TRUE(core::testing::run_given_up(tmp.path(),
                                            [&] { seen = canonicalize_or_keep(tmp / "link"); }));
    EXPECT_EQ(seen.native(), (tmp / "link").native()) << "the given-up touch resolved the link";
}

}  // namespace
}  // namespace fsutil
