#include "files/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/encoding.h"
#include "files/answer_within.h"
#include "files/fsutil.h"
#include "files/unique_fd.h"
#include "testing/disk_image.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"

namespace fsutil {
namespace {

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using namespace std::chrono_literals;

std::atomic<int> interruptions{0};

// Keeps signalling one thread until destroyed. The handler is installed without SA_RESTART,
// so each signal makes that thread's blocked read or write return early: EINTR before any
// byte moved, a short count after.
class Interrupter {
  public:
    explicit Interrupter(pthread_t target) {
        struct sigaction action {};
        action.sa_handler = [](int) { interruptions.fetch_add(1); };
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &old_);
        thread_ = std::jthread([target](std::stop_token stop) {
            while (!stop.stop_requested()) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(200us);
            }
        });
    }
    ~Interrupter() {
        thread_.request_stop();
        thread_.join();  // a system call of the target: a pending signal is taken by now
        ::sigaction(SIGUSR1, &old_, nullptr);
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

  private:
    struct sigaction old_ {};
    std::jthread thread_;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
    Pipe() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end = UniqueFd(ends[0]);
        write_end = UniqueFd(ends[1]);
    }
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

TEST(WriteAll, CompletesShortAndInterruptedWrites) {
    // A one-page pipe drained slowly: every interrupted write moves only part of the buffer.
    Pipe pipe;
    ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
    const std::string sent = pattern(std::size_t{1} << 20);
    std::string received;
    std::jthread reader([&] {
        char buffer[1000];
        for (;;) {
            const auto n = read_some(pipe.read_end.get(), buffer);
            if (!n || *n == 0) {
                return;
            }
            received.append(buffer, *n);
        }
    });
    const int before = interruptions.load();
    {
        Interrupter interrupter(::pthread_self());
        EXPECT_TRUE(write_all(pipe.write_end.get(), sent).has_value());
    }
    pipe.write_end.reset();
    reader.join();
    EXPECT_GT(interruptions.load(), before) << "the write was never interrupted";
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes arrive whole and in order";
}

// A write slower as a whole than the bound of silence whose every block goes through within it,
// as a share that takes a large file at a steady pace: each block written is the folder's
// answer, so the touch that writes it is waited for to its end. The reader takes each block
// after a pause of a quarter of the bound, whatever the machine's speed, and stops waiting for
// bytes once the write has ended, however it ended.
TEST(WriteAll, EachBlockOfALongWriteIsAnAnswer) {
    constexpr std::size_t block = std::size_t{1} << 20;
    constexpr std::chrono::milliseconds bound = 2s;
    const auto pipe = std::make_shared<Pipe>();
    const auto sent = std::make_shared<const std::string>(pattern(6 * block));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::string received;
    std::jthread reader([&] {
        std::string buffer(std::size_t{64} << 10, '\0');
        bool paused = false;
        while (received.size() < sent->size()) {
            if (received.size() % block == 0 && !paused) {
                std::this_thread::sleep_for(bound / 4);
            }
            paused = true;
            pollfd ready{pipe->read_end.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                if (ended->load()) {
                    return;
                }
                continue;
            }
            const std::size_t up_to_block = block - received.size() % block;
            const auto n =
                read_some(pipe->read_end.get(),
                          std::span(buffer.data(), std::min(buffer.size(), up_to_block)));
            if (!n || *n == 0) {
                return;
            }
            received.append(buffer.data(), *n);
            paused = received.size() % block != 0;
        }
    });
    const auto from = std::chrono::steady_clock::now();
    const auto written = answer_within(Patience{bound, {}, nullptr}, "/share", [pipe, sent, ended] {
        const auto done = write_all(pipe->write_end.get(), *sent);
        ended->store(true);
        return done;
    });
    const auto took = std::chrono::steady_clock::now() - from;
    ASSERT_TRUE(core::testing::eventually([&] { return ended->load(); }, 30s));
    reader.join();
    ASSERT_TRUE(written.has_value()) << "the write was taken for a folder that doesn't answer";
    EXPECT_TRUE(written->has_value()) << written->error().message();
    EXPECT_TRUE(received == *sent);
    EXPECT_GT(took, bound) << "the write was not longer than the bound: the case says nothing";
}

// Work given up on writes and flushes nothing more, not even a first block: the touch goes on
// after its caller stopped waiting, and every write and flush it starts answers ECANCELED.
TEST(WriteAll, WorkGivenUpOnWritesNoBlockAtAll) {
    TempDir tmp;
    const auto path = tmp / "file";
    std::stop_source exit;
    std::promise<void> asked;
    auto ask = asked.get_future().share();
    auto results = std::make_shared<std::promise<std::vector<std::error_code>>>();
    auto got = results->get_future();
    auto started = std::make_shared<std::promise<void>>();
    auto touching = started->get_future();
    const auto waited =
        std::async(std::launch::async, [&] {
            return answer_within(
                Patience{30s, exit.get_token(), nullptr}, tmp.path(),
                [path, ask, results, started] {
                    started->set_value();
                    ask.wait();
                    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
                    const std::string bytes = pattern(std::size_t{3} << 20);
                    std::vector<std::error_code> errors;
                    for (const auto& done : {write_all(fd.get(), bytes),
                                             write_all_at(fd.get(), bytes, 0), sync_fd(fd.get())}) {
                        errors.push_back(done ? std::error_code() : done.error());
                    }
                    results->set_value(errors);
                });
        }).share();
    ASSERT_EQ(touching.wait_for(30s), std::future_status::ready);
    exit.request_stop();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    asked.set_value();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    for (const auto& error : got.get()) {
        EXPECT_EQ(error, std::errc::operation_canceled) << error.message();
    }
    EXPECT_EQ(std::filesystem::file_size(path), 0U) << "given-up work wrote a block";
}

// A share that takes a write in requests of a page, each answered late (a slow server): a
// write of a few MiB goes to it in steps short enough that each is an answer well within the
// bound, however many requests the whole takes.
TEST(WriteAll, AShareThatAnswersEachPageLateIsWaitedFor) {
    TempDir tmp;
    const auto root = std::filesystem::canonical(tmp.path());
    core::testing::StuckDrive drive(root / "store", root / "share", 5ms);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const auto bytes = std::make_shared<const std::string>(pattern(std::size_t{2} << 20));
    const auto path = root / "share" / "file";
    const auto written = answer_within(Patience{600ms, {}, nullptr}, root / "share", [bytes, path] {
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        auto done = write_all(fd.get(), *bytes);
        if (done) {
            done = sync_fd(fd.get());
        }
        return done;
    });
    ASSERT_TRUE(written.has_value()) << "the share was taken for one that doesn't answer";
    EXPECT_TRUE(written->has_value()) << written->error().message();
    EXPECT_EQ(read_file(root / "store" / "file"), *bytes);
}

// A share whose server fails to keep the first part of a large file (its flush fails, the part
// is lost): the kernel reports that once, to the part's flush, and the flush at the end then
// succeeds. The write is that failure, not a file with a hole called written.
TEST(WriteAll, APartFlushThatFailsOnAShareFailsTheWrite) {
    TempDir tmp;
    const auto root = std::filesystem::canonical(tmp.path());
    core::testing::StuckDrive drive(root / "store", root / "share",
                                    {.fail_first_flush_of = "world.sav"});
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const std::string bytes = pattern(std::size_t{12} << 20);
    const UniqueFd fd(
        ::open((root / "share" / "world.sav").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    auto done = write_all(fd.get(), bytes);
    if (done) {
        done = sync_fd(fd.get());
    }
    ASSERT_FALSE(done) << "written, and the share holds what was sent: "
                       << (read_file(root / "store" / "world.sav") == bytes);
    EXPECT_EQ(done.error(), std::errc::io_error) << done.error().message();
}
// The caller stops waiting (the exit, or the bound) while a block is under way: that block goes
// through, and nothing after it is handed to the system.
TEST(WriteAll, AWriteGivenUpOnStopsBeforeItsNextBlock) {
    const auto pipe = std::make_shared<Pipe>();
    const auto sent = std::make_shared<const std::string>(pattern(std::size_t{4} << 20));
    auto ended = std::make_shared<std::promise<std::error_code>>();
    auto end = ended->get_future();
    std::stop_source exit;
    auto waiting = std::async(std::launch::async, [&] {
        return answer_within(Patience{30s, exit.get_token(), nullptr}, "/share",
                             [pipe, sent, ended] {
                                 const auto written = write_all(pipe->write_end.get(), *sent);
                                 ended->set_value(written ? std::error_code() : written.error());
                             });
    });
    // The first block is under way once it has filled the pipe.
    const auto queued = [&] {
        int bytes = 0;
        return ::ioctl(pipe->read_end.get(), FIONREAD, &bytes) == 0 ? bytes : 0;
    };
    const int capacity = ::fcntl(pipe->write_end.get(), F_GETPIPE_SZ);
    ASSERT_TRUE(core::testing::eventually([&] { return queued() >= capacity; }, 10s));
    exit.request_stop();
    const auto waited = waiting.get();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), NoAnswer::stopped);

    std::size_t received = 0;
    std::string buffer(std::size_t{64} << 10, '\0');
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        pollfd ready{pipe->read_end.get(), POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
            const auto n = read_some(pipe->read_end.get(), buffer);
            ASSERT_TRUE(n.has_value());
            received += *n;
        } else if (end.wait_for(0s) == std::future_status::ready ||
                   std::chrono::steady_clock::now() > until) {
            break;
        }
    }
    ASSERT_EQ(end.wait_for(0s), std::future_status::ready) << "the write never ended";
    EXPECT_EQ(end.get(), std::errc::operation_canceled);
    EXPECT_EQ(received, std::size_t{1} << 20) << "more than the block under way was written";
}

TEST(ReadSome, RetriesAReadThatASignalInterrupted) {
    Pipe pipe;
    const int before = interruptions.load();
    // The bytes come only after the waiting read was interrupted a few times.
    std::jthread writer([&](std::stop_token read_over) {
        while (interruptions.load() < before + 5 && !read_over.stop_requested()) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(write_all(pipe.write_end.get(), "late").has_value());
    });
    char buffer[16];
    std::expected<std::size_t, std::error_code> got;
    {
        Interrupter interrupter(::pthread_self());
        got = read_some(pipe.read_end.get(), buffer);
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::string(buffer, *got), "late");
}

TEST(PositionedIo, WritesAndReadsAtAnOffsetLeavingThePosition) {
    TempDir tmp;
    const auto path = tmp / "file";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all_at(fd.get(), "abc", 5).has_value());
    ASSERT_TRUE(write_all(fd.get(), "xy").has_value());
    EXPECT_EQ(read_file(path), std::string("xy\0\0\0abc", 8));

    write_file(path, "0123456789");
    const struct {
        std::size_t size;
        std::uint64_t offset;
        std::string bytes;  // empty with `fails`
        bool fails = false;
    } cases[] = {
        {4, 3, "3456"},     // inside
        {4, 6, "6789"},     // up to the end
        {0, 20, ""},        // nothing to read, wherever
        {4, 8, "", true},   // runs past the end
        {1, 10, "", true},  // starts at the end
    };
    for (const auto& c : cases) {
        std::string out(c.size, '?');
        const auto read = read_exact_at(fd.get(), out, c.offset);
        if (c.fails) {
            ASSERT_FALSE(read.has_value()) << c.offset;
            EXPECT_EQ(read.error(), std::errc::io_error);
        } else {
            ASSERT_TRUE(read.has_value()) << c.offset;
            EXPECT_EQ(out, c.bytes);
        }
    }
}

// A local disk (ext2 on a loop device whose image lies on a share) that fails one request as a
// large file is flushed range by range: the kernel reports the lost range once, to the range's
// flush that waited for it, and the fsync after it answers 0. The flush is that failure.
TEST(SyncFd, ARangeThatFailsToBeWrittenFailsTheFlush) {
    TempDir tmp;
    const auto root = std::filesystem::canonical(tmp.path());
    const auto armed = root / "fail-a-write";
    core::testing::StuckDrive drive(root / "store", root / "share",
                                    {.fail_a_write_once_armed_by = armed.string()});
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    auto disk = core::testing::DiskImage::format(drive.at() / "disk.img", std::uint64_t{32} << 20);
    if (!disk.error().empty() || !disk.plug(root / "disk")) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    const UniqueFd fd(
        ::open((root / "disk" / "save.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), pattern(std::size_t{4} << 20)));
    write_file(armed, "");
    const auto flushed = sync_fd(fd.get());
    ASSERT_FALSE(flushed) << "flushed, with a range the disk failed to write";
    EXPECT_EQ(flushed.error(), std::errc::io_error) << flushed.error().message();
}

TEST(FdIo, FailuresCarryTheSystemsReason) {
    TempDir tmp;
    write_file(tmp / "file", "abc");
    const UniqueFd read_only(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    const UniqueFd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Pipe pipe;
    char buffer[4];
    const struct {
        const char* what;
        std::error_code error;
        std::errc expected;
    } cases[] = {
        {"write to a full device", write_all(full.get(), "x").error(),
         std::errc::no_space_on_device},
        {"write to a file open for reading", write_all(read_only.get(), "x").error(),
         std::errc::bad_file_descriptor},
        {"positioned write to a pipe", write_all_at(pipe.write_end.get(), "x", 0).error(),
         std::errc::invalid_seek},
        {"read of the writing end", read_some(pipe.write_end.get(), buffer).error(),
         std::errc::bad_file_descriptor},
        {"positioned read of a pipe", read_exact_at(pipe.read_end.get(), buffer, 0).error(),
         std::errc::invalid_seek},
        {"flush of a pipe", sync_fd(pipe.write_end.get()).error(), std::errc::invalid_argument},
        {"digest of a folder", sha256_to_end(folder.get()).error(), std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, c.expected) << c.what << ": " << c.error.message();
    }
}

TEST(Sha256ToEnd, HashesFromThePositionToTheEnd) {
    TempDir tmp;
    // Longer than one read, so the digest spans several.
    const std::string content = pattern(600001);
    write_file(tmp / "file", content);
    UniqueFd fd(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    EXPECT_EQ(sha256_to_end(fd.get()),
              encoding::sha256_hex(encoding::as_bytes(std::string_view(content).substr(7))));
    EXPECT_EQ(sha256_to_end(fd.get()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        << "at the end: the digest of nothing";

    Pipe pipe;
    ASSERT_TRUE(write_all(pipe.write_end.get(), "abc").has_value());
    pipe.write_end.reset();
    EXPECT_EQ(sha256_to_end(pipe.read_end.get()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace fsutil
