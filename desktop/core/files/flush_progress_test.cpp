// Flushes heard from their own drive: a local file system on a loop device whose backing share
// stops (the disk stalls while the file system answers from memory), alone, under an overlay or
// as btrfs, while another disk works; a local disk that writes slowly; and a share whose daemon's
// disk writes slowly (a blkio throttle on it).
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
#include <vector>

#include <gtest/gtest.h>

#include "files/answer_within.h"
#include "files/block_devices.h"
#include "files/fd_io.h"
#include "files/unique_fd.h"
#include "testing/blkio_throttle.h"
#include "testing/busy_disk.h"
#include "testing/disk_image.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::testing::BlkioThrottle;
using core::testing::DiskImage;
using core::testing::DiskKind;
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

// A local file system (ext2, or another `kind`) on a loop device whose image lies on a share
// (`drive_`), so that stopping the share stalls the disk while the file system above it still
// answers from memory.
class DiskOnAShare : public ::testing::Test {
  protected:
    explicit DiskOnAShare(DiskKind kind = DiskKind::ext2,
                          std::uint64_t bytes = std::uint64_t{32} << 20)
        : kind_(kind), bytes_(bytes) {}

    void SetUp() override {
        if (!drive_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error());
        }
        disk_ = DiskImage::format(drive_.at() / "disk.img", bytes_, kind_);
        if (!disk_.error().empty() || !disk_.plug(root_ / "disk")) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk_.error());
        }
    }
    ~DiskOnAShare() override {
        // The disk's unmount writes to the share: it answers first.
        drive_.resume();
        disk_.unplug();
    }

    // A file of 512 KiB in `folder`, written; then the disk stalls and the file is flushed
    // (within one block: the one fsync) while another disk of the machine is at work. That
    // disk's work is no answer of this one: the flush is heard as silence and the work can be
    // given up at the bound.
    void expect_a_stalled_flush_silent(const fs::path& folder) {
        const core::testing::BusyDisk busy(root_ / "busy.img", root_ / "busy");
        if (!busy.error().empty()) {
            TOVRIN_FIXTURE_UNAVAILABLE(busy.error());
        }
        auto watch = std::make_shared<fsutil::StallWatch>(100ms);
        const int fd = ::open((folder / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const fsutil::UniqueFd file(fd);
        ASSERT_TRUE(fsutil::write_all(fd, pattern(std::size_t{512} << 10)));
        drive_.stop();
        std::promise<void> ended;
        auto end = ended.get_future();
        std::jthread flusher([watch, fd, &ended] {
            const fsutil::StallWatch::OnThisThread on_thread(watch);
            EXPECT_TRUE(fsutil::sync_fd(fd));
            ended.set_value();
        });
        const bool silent = core::testing::eventually(
            [&] { return watch->longest_wait().value_or(Clock::duration{}) >= 2s; }, 20s);
        EXPECT_EQ(end.wait_for(0s), std::future_status::timeout) << "nothing stalled the flush";
        EXPECT_TRUE(silent) << "the stalled flush was taken for an answer";
        drive_.resume();
        ASSERT_EQ(end.wait_for(30s), std::future_status::ready) << "the flush never ended";
    }

    // A disk that writes slowly but writes: a flush of a file in `folder` that lasts seconds is
    // heard all along by the writes the disk completes.
    void expect_a_slow_flush_heard(const fs::path& folder) {
        auto watch = std::make_shared<fsutil::StallWatch>(100ms);
        const int fd = ::open((folder / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const fsutil::UniqueFd file(fd);
        const std::string bytes = pattern(std::size_t{12} << 20);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::promise<pid_t> started;
        std::promise<void> throttled;
        std::promise<Clock::duration> ended;
        auto end = ended.get_future();
        std::jthread flusher([watch, fd, &started, go = throttled.get_future(), &ended]() mutable {
            started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            go.wait();
            const fsutil::StallWatch::OnThisThread on_thread(watch);
            const auto from = Clock::now();
            EXPECT_EQ(fsutil::drive_call([fd] { return ::fsync(fd); }, fd), 0);
            ended.set_value(Clock::now() - from);
        });
        // 40 requests a second of 64 KiB at most, for the flushing thread alone: its flush takes
        // seconds, and the disk completes a request every few tens of milliseconds.
        {
            std::ofstream("/sys/block/loop" + std::to_string(disk_.slot()) +
                          "/queue/max_sectors_kb")
                << "64\n";
        }
        const BlkioThrottle throttle(started.get_future().get(), loop_device(), 40, true,
                                     BlkioThrottle::Per::request);
        throttled.set_value();
        if (!throttle.applied()) {
            end.wait();
            TOVRIN_FIXTURE_UNAVAILABLE(throttle.error());
        }
        Clock::duration longest{};
        while (end.wait_for(10ms) != std::future_status::ready) {
            longest = std::max(longest, watch->longest_wait().value_or(Clock::duration{}));
        }
        const Clock::duration flush = end.get();
        ASSERT_GE(flush, 4s) << "the flush was not slowed: the case says nothing";
        EXPECT_LT(longest, flush / 2) << "a disk that writes was heard as silent";
    }

    // What a file in `folder` holds is written to the disk's loop device, and to it alone.
    void expect_written_to_the_disk(const fs::path& folder) {
        const fsutil::UniqueFd file(
            ::open((folder / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
        EXPECT_EQ(fsutil::block_devices_of(file.get()), std::vector{loop_device()});
    }

    // The disk's loop device.
    dev_t loop_device() const {
        struct stat device {};
        const std::string loop = "/dev/loop" + std::to_string(disk_.slot());
        return ::stat(loop.c_str(), &device) == 0 ? device.st_rdev : 0;
    }

    core::testing::TempDir temp_;
    const fs::path root_ = fs::canonical(temp_.path());
    StuckDrive drive_{root_ / "store", root_ / "share"};
    DiskKind kind_;
    std::uint64_t bytes_;
    DiskImage disk_;
};

// A USB disk that stops taking writes: the flush waits and its file system's answers from memory
// (statfs) are no answer of the disk.
TEST_F(DiskOnAShare, AFlushOnALocalDiskThatStallsIsSilence) {
    expect_a_stalled_flush_silent(root_ / "disk");
}

TEST_F(DiskOnAShare, AFlushOnALocalDiskThatWritesSlowlyIsHeard) {
    expect_a_slow_flush_heard(root_ / "disk");
}

// An overlay (a container's or a live system's root) whose upper layer is that disk: its files
// carry a device number of no device, and what is written goes to the upper layer's disk.
class OverlayOnADiskOnAShare : public DiskOnAShare {
  protected:
    void SetUp() override {
        DiskOnAShare::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        overlay_ = core::testing::Mount::overlay(root_ / "lower", root_ / "disk", root_ / "merged");
        if (!overlay_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(overlay_.error());
        }
    }
    ~OverlayOnADiskOnAShare() override {
        drive_.resume();
        overlay_.unmount();
    }

    core::testing::Mount overlay_;
};

TEST_F(OverlayOnADiskOnAShare, ItsFilesAreWrittenToItsUpperLayersDisk) {
    expect_written_to_the_disk(root_ / "merged");
}

// The overlay's upper layer whatever its name: the mount list escapes a tab, a newline and a
// backslash as octal, and shows the folder as the overlay read it, its ',', ':' and '\' each
// after a '\'. And whatever its source, which may be given empty.
TEST_F(DiskOnAShare, AnOverlaysFilesAreWrittenToItsUpperLayersDiskWhateverItsName) {
    const struct {
        std::string upper;
        std::string source;
    } cases[] = {
        {"tab\tand\nnewline", "overlay"}, {"back\\slash", "overlay"}, {"comma,colon:", "overlay"},
        {"not octal\\040", "overlay"},    {"no source", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].upper);
        const fs::path merged = root_ / ("merged " + std::to_string(i));
        const auto overlay = core::testing::Mount::overlay(root_ / "lower", root_ / "disk", merged,
                                                           cases[i].upper, cases[i].source);
        if (!overlay.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(overlay.error());
        }
        expect_written_to_the_disk(merged);
    }
}

// An overlay mounted from its upper layer's folder with that layer named relative to it, which
// the mount list shows as given: a folder of that name where the launcher works, on another
// disk, is no layer of the overlay, whose disk is then unknown.
TEST_F(DiskOnAShare, AnOverlayWhoseUpperLayerIsNamedRelativeIsOnNoKnownDisk) {
    auto other = DiskImage::format(root_ / "other.img", std::uint64_t{8} << 20);
    if (!other.error().empty() || !other.plug(root_ / "other")) {
        TOVRIN_FIXTURE_UNAVAILABLE(other.error());
    }
    for (const char* folder : {"disk/upper", "disk/work", "other/upper", "lower", "merged"}) {
        fs::create_directories(root_ / folder);
    }
    const fs::path working = fs::current_path();
    fs::current_path(root_ / "disk");
    auto overlay = core::testing::Mount::overlay_with(
        root_ / "merged",
        "lowerdir=" + (root_ / "lower").string() + ",upperdir=upper,workdir=work");
    fs::current_path(root_ / "other");
    if (!overlay.mounted()) {
        fs::current_path(working);
        TOVRIN_FIXTURE_UNAVAILABLE(overlay.error());
    }
    const fsutil::UniqueFd file(
        ::open((root_ / "merged" / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    const auto devices = fsutil::block_devices_of(file.get());
    fs::current_path(working);
    overlay.unmount();
    other.unplug();

    ASSERT_TRUE(file);
    EXPECT_EQ(devices, std::vector<dev_t>{}) << "the folder of that name in the working folder";
}

TEST_F(OverlayOnADiskOnAShare, AFlushThatStallsIsSilenceWhileOtherDisksWork) {
    expect_a_stalled_flush_silent(root_ / "merged");
}

TEST_F(OverlayOnADiskOnAShare, AFlushThatWritesSlowlyIsHeard) {
    expect_a_slow_flush_heard(root_ / "merged");
}

// A btrfs (some distributions' default) on that disk: its files carry a device number of no
// device too, and it lists its own devices.
class BtrfsOnAShare : public DiskOnAShare {
  protected:
    BtrfsOnAShare() : DiskOnAShare(DiskKind::btrfs, std::uint64_t{128} << 20) {}
};

TEST_F(BtrfsOnAShare, ItsFilesAreWrittenToItsOwnDevice) {
    expect_written_to_the_disk(root_ / "disk");
}

TEST_F(BtrfsOnAShare, AFlushThatStallsIsSilenceWhileOtherDisksWork) {
    expect_a_stalled_flush_silent(root_ / "disk");
}

TEST_F(BtrfsOnAShare, AFlushThatWritesSlowlyIsHeard) {
    expect_a_slow_flush_heard(root_ / "disk");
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
