// Flushes heard from their own drive: a local file system on a loop device whose backing share
// stops (the disk stalls while the file system answers from memory), a local disk that writes
// slowly, and a share whose daemon's disk writes slowly (a blkio throttle on it).
#include "files/flush_progress.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "files/answer_within.h"
#include "files/fd_io.h"
#include "files/unique_fd.h"
#include "testing/blkio_throttle.h"
#include "testing/disk_image.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::testing::BlkioThrottle;
using core::testing::DiskImage;
using core::testing::StuckDrive;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

dev_t device_of(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(DriveKind, SharesAreToldFromLocalFileSystemsByType) {
    const struct {
        const char* what;
        std::int64_t type;
        fsutil::DriveKind kind;
    } cases[] = {
        {"FUSE", 0x65735546, fsutil::DriveKind::share},
        {"NFS", 0x6969, fsutil::DriveKind::share},
        {"CIFS", static_cast<std::int64_t>(0xFF534D42U), fsutil::DriveKind::share},
        {"SMB2", static_cast<std::int64_t>(0xFE534D42U), fsutil::DriveKind::share},
        {"9p", 0x01021997, fsutil::DriveKind::share},
        {"ext4", 0xEF53, fsutil::DriveKind::local},
        {"btrfs", static_cast<std::int64_t>(0x9123683EU), fsutil::DriveKind::local},
        {"XFS", 0x58465342, fsutil::DriveKind::local},
        {"tmpfs", 0x01021994, fsutil::DriveKind::local},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fsutil::drive_kind_of_type(c.type), c.kind) << c.what;
    }
}

// A local file system (ext2) on a loop device whose image lies on a share (`drive_`), so that
// stopping the share stalls the disk while the file system above it still answers from memory.
class DiskOnAShare : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!drive_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error());
        }
        disk_ = DiskImage::format(drive_.at() / "disk.img", std::uint64_t{32} << 20);
        if (!disk_.error().empty() || !disk_.plug(root_ / "disk")) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk_.error());
        }
    }
    ~DiskOnAShare() override {
        // The disk's unmount writes to the share: it answers first.
        drive_.resume();
        disk_.unplug();
    }

    core::testing::TempDir temp_;
    const fs::path root_ = fs::canonical(temp_.path());
    StuckDrive drive_{root_ / "store", root_ / "share"};
    DiskImage disk_;
};

// A USB disk that stops taking writes: the flush waits and its file system's answers from memory
// (statfs) are no answer of the disk, so the flush is heard as silence and the work can be given
// up at the bound.
TEST_F(DiskOnAShare, AFlushOnALocalDiskThatStallsIsSilence) {
    auto hearing = std::make_shared<fsutil::StallWatch>(100ms);
    const int fd = ::open((root_ / "disk" / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const fsutil::UniqueFd file(fd);
    // Within one block, so the flush is the one fsync.
    ASSERT_TRUE(fsutil::write_all(fd, pattern(std::size_t{512} << 10)));
    drive_.stop();
    std::promise<void> ended;
    auto end = ended.get_future();
    std::jthread flusher([hearing, fd, &ended] {
        const fsutil::StallWatch::OnThisThread on_thread(hearing);
        EXPECT_TRUE(fsutil::sync_fd(fd));
        ended.set_value();
    });
    const bool silent = core::testing::eventually(
        [&] { return hearing->longest_wait().value_or(Clock::duration{}) >= 2s; }, 20s);
    EXPECT_EQ(end.wait_for(0s), std::future_status::timeout) << "nothing stalled the flush";
    EXPECT_TRUE(silent) << "the stalled flush was taken for an answer";
    drive_.resume();
    ASSERT_EQ(end.wait_for(30s), std::future_status::ready) << "the flush never ended";
}

// A disk that writes slowly but writes: a flush that lasts seconds is heard all along by the
// writes the disk completes.
TEST_F(DiskOnAShare, AFlushOnALocalDiskThatWritesSlowlyIsHeard) {
    auto hearing = std::make_shared<fsutil::StallWatch>(100ms);
    const int fd = ::open((root_ / "disk" / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const fsutil::UniqueFd file(fd);
    const std::string bytes = pattern(std::size_t{12} << 20);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::promise<pid_t> started;
    std::promise<void> throttled;
    std::promise<Clock::duration> ended;
    auto end = ended.get_future();
    std::jthread flusher([hearing, fd, &started, go = throttled.get_future(), &ended]() mutable {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        go.wait();
        const fsutil::StallWatch::OnThisThread on_thread(hearing);
        const auto from = Clock::now();
        EXPECT_EQ(fsutil::drive_call([fd] { return ::fsync(fd); }, fd), 0);
        ended.set_value(Clock::now() - from);
    });
    // 40 requests a second of 64 KiB at most, for the flushing thread alone: its flush takes
    // seconds, and the disk completes a request every few tens of milliseconds.
    {
        std::ofstream("/sys/block/loop" + std::to_string(disk_.slot()) + "/queue/max_sectors_kb")
            << "64\n";
    }
    const BlkioThrottle throttle(started.get_future().get(), device_of(root_ / "disk"), 40, true,
                                 BlkioThrottle::Per::request);
    throttled.set_value();
    if (!throttle.applied()) {
        end.wait();
        TOVRIN_FIXTURE_UNAVAILABLE(throttle.error());
    }
    Clock::duration longest{};
    while (end.wait_for(10ms) != std::future_status::ready) {
        longest = std::max(longest, hearing->longest_wait().value_or(Clock::duration{}));
    }
    const Clock::duration flush = end.get();
    ASSERT_GE(flush, 4s) << "the flush was not slowed: the case says nothing";
    EXPECT_LT(longest, flush / 2) << "a disk that writes was heard as silent";
}

// A share (bindfs) whose own files lie on a disk that writes 4 MB/s for its daemon, as a NAS on
// a USB 2 disk: the share answers every request, and its flush takes as long as the disk needs.
class SlowDiskBehindAShare : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!disk_.error().empty() || !disk_.plug(root_ / "store")) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk_.error());
        }
        drive_.emplace(root_ / "store", root_ / "share");
        if (!drive_->mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_->error());
        }
        throttle_.emplace(drive_->daemon(), device_of(root_ / "store"), std::uint64_t{4} << 20);
        if (!throttle_->applied()) {
            TOVRIN_FIXTURE_UNAVAILABLE(throttle_->error());
        }
    }
    ~SlowDiskBehindAShare() override {
        throttle_.reset();
        drive_.reset();
        disk_.unplug();
    }

    core::testing::TempDir temp_;
    const fs::path root_ = fs::canonical(temp_.path());
    DiskImage disk_ = DiskImage::format(root_ / "disk.img", std::uint64_t{48} << 20);
    std::optional<StuckDrive> drive_;
    std::optional<BlkioThrottle> throttle_;
};

// A large save file onto such a share: the touch that writes and flushes it (8 s of the disk's
// writing) hears the share answer every few seconds, so it is never taken for a share that
// doesn't answer, and the file lands whole.
TEST_F(SlowDiskBehindAShare, ALargeFileIsFlushedInPartsThatEachAnswer) {
    const auto bytes = std::make_shared<const std::string>(pattern(std::size_t{32} << 20));
    const fs::path path = root_ / "share" / "save.bin";
    const auto from = Clock::now();
    const auto written =
        fsutil::answer_within(fsutil::Patience{4s, {}, nullptr}, root_ / "share", [bytes, path] {
            const fsutil::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            auto done = fsutil::write_all(file.get(), *bytes);
            if (done) {
                done = fsutil::sync_fd(file.get());
            }
            return done;
        });
    const auto took = Clock::now() - from;
    ASSERT_TRUE(written) << "the share was given up after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
    EXPECT_TRUE(*written) << written->error().message();
    EXPECT_GE(took, 4s) << "the disk was not slowed: the case says nothing";
    EXPECT_EQ(fs::file_size(root_ / "store" / "save.bin"), bytes->size());
}

}  // namespace
