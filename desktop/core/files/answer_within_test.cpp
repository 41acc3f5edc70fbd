// Touches of a folder whose drive stops answering (a bindfs mount whose daemon is stopped): they
// give up after the bound or once asked to stop, a folder still stuck is given up on at once,
// and once the drive answers again so does the folder.
#include "files/answer_within.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/dir_stream.h"
#include "files/fd_io.h"
#include "files/file_system.h"
#include "files/unique_fd.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool stat_answers(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0;
}

// A share (`drive_`, seen at root_/share over root_/store) in a folder of its own.
class OnAShare : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!drive_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error());
        }
    }

    core::testing::TempDir temp_;
    const fs::path root_ = fs::canonical(temp_.path());
    core::testing::StuckDrive drive_{root_ / "store", root_ / "share"};
};
class AnswerWithin : public OnAShare {};
class StallWatchOnAShare : public OnAShare {};

TEST_F(AnswerWithin, AFolderThatStopsAnsweringIsBoundedAndComesBack) {
    const fs::path folder = drive_.at();
    const fs::path local = root_ / "local";
    fs::create_directories(local);
    fsutil::Patience patience{500ms, {}, std::make_shared<fsutil::StuckFolders>()};

    // A drive that answers is waited for and its answer taken.
    auto id =
        fsutil::answer_within(patience, folder, [folder] { return fsutil::file_system(folder); });
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->has_value());

    drive_.stop();
    const auto began = Clock::now();
    auto stuck = fsutil::answer_within(patience, folder, [folder] { return stat_answers(folder); });
    EXPECT_EQ(stuck, std::unexpected(fsutil::NoAnswer::timed_out));
    EXPECT_GE(Clock::now() - began, 500ms);
    EXPECT_TRUE(patience.stuck->contains(folder));
    EXPECT_TRUE(patience.stuck->contains(folder / "sub" / ".."));

    // Given up on at once while the first touch is still stuck; other folders go on.
    const auto again = Clock::now();
    EXPECT_EQ(fsutil::answer_within(patience, folder, [folder] { return stat_answers(folder); }),
              std::unexpected(fsutil::NoAnswer::timed_out));
    EXPECT_LT(Clock::now() - again, 400ms);
    EXPECT_EQ(fsutil::answer_within(patience, local, [local] { return stat_answers(local); }),
              true);

    // A stop request ends the wait long before the bound.
    std::stop_source stop;
    fsutil::Patience stoppable{30s, stop.get_token(), nullptr};
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto asked = Clock::now();
    EXPECT_EQ(fsutil::answer_within(stoppable, folder / "game",
                                    [folder] { return stat_answers(folder); }),
              std::unexpected(fsutil::NoAnswer::stopped));
    EXPECT_LT(Clock::now() - asked, 10s);

    // Answering again, the stuck touches end and the folder is touched as before.
    drive_.resume();
    for (const auto end = Clock::now() + 30s;
         patience.stuck->contains(folder) && Clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(patience.stuck->contains(folder));
    EXPECT_EQ(fsutil::answer_within(patience, folder, [folder] { return stat_answers(folder); }),
              true);
}

// A look whose answer is only wanted costs a folder that doesn't answer the glance, not the
// bound; the look is still waited for behind the caller's back, so once the bound has passed the
// folder counts as stuck and later touches give up at once.
TEST_F(AnswerWithin, AGlanceCostsTheGlanceAndStillFindsTheFolderStuck) {
    const fs::path folder = drive_.at();
    const fs::path local = root_ / "local";
    fs::create_directories(local);
    fsutil::Patience patience{2s, {}, std::make_shared<fsutil::StuckFolders>()};
    EXPECT_EQ(fsutil::glance_at(patience, folder, [folder] { return stat_answers(folder); }), true);

    drive_.stop();
    const auto began = Clock::now();
    const auto seen = fsutil::glance_each(
        patience, {local, folder}, [](const fs::path& f) { return stat_answers(f); }, 200ms);
    const auto took = Clock::now() - began;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], true);
    EXPECT_EQ(seen[1], std::nullopt);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, patience.bound);
    EXPECT_FALSE(patience.stuck->contains(folder));
    // While that look is unanswered, another glance gives up at once and starts no other.
    const auto glanced = Clock::now();
    EXPECT_EQ(fsutil::glance_at(
                  patience, folder, [folder] { return stat_answers(folder); }, 1s),
              std::nullopt);
    EXPECT_LT(Clock::now() - glanced, 200ms);
    EXPECT_TRUE(core::testing::eventually([&] { return patience.stuck->contains(folder); }, 20s));
    const auto again = Clock::now();
    EXPECT_EQ(fsutil::glance_at(patience, folder, [folder] { return stat_answers(folder); }),
              std::nullopt);
    EXPECT_LT(Clock::now() - again, 200ms);

    drive_.resume();
    EXPECT_TRUE(core::testing::eventually([&] { return !patience.stuck->contains(folder); }, 30s));
}

// The bound is on silence, not on the work: a share that answers every step slowly is waited for
// however long the whole takes, and one that stops in the middle of the work is given up on one
// bound after its last answer, and the work sees it was given up on once the drive answers.
TEST_F(AnswerWithin, ASlowShareIsWaitedForAndOneThatStopsMidWorkIsNot) {
    // Written beside the mount, so that every open and first read through it asks the daemon.
    constexpr int files = 12;
    for (int i = 0; i < files; ++i) {
        std::FILE* out = std::fopen((root_ / "store" / std::to_string(i)).c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("save", out);
        std::fclose(out);
    }
    // Opens and reads one file after the other, each read an answer of the drive; the pause
    // between them lets the daemon's waking moment pass, so that each file waits for the next.
    auto read_files = [at = drive_.at()](std::shared_ptr<std::atomic<bool>> saw_given_up) {
        return [at, saw_given_up]() -> int {
            int touched = 0;
            for (int i = 0; i < files && !fsutil::given_up(); ++i) {
                const int fd = ::open((at / std::to_string(i)).c_str(), O_RDONLY);
                if (fd < 0) {
                    ADD_FAILURE() << "open: " << fsutil::last_error().message();
                    break;
                }
                // Only the wait matters here, not what the read gives; a failed read is no
                // answer, so a drive that only failed would be given up on.
                char bytes[8];
                if (auto n = fsutil::read_some(fd, bytes); !n) {
                    std::fprintf(stderr, "read %d: %s\n", i, n.error().message().c_str());
                }
                ++touched;
                ::close(fd);
                std::this_thread::sleep_for(20ms);
            }
            *saw_given_up = fsutil::given_up();
            return touched;
        };
    };
    fsutil::Patience patience{1s, {}, std::make_shared<fsutil::StuckFolders>()};

    // Each file waits up to 250 ms; all of them take far longer than the bound.
    drive_.slow(5ms, 250ms);
    auto seen = std::make_shared<std::atomic<bool>>(false);
    const auto began = Clock::now();
    EXPECT_EQ(fsutil::answer_within(patience, drive_.at(), read_files(seen)), files);
    EXPECT_GT(Clock::now() - began, patience.bound * 3 / 2);
    EXPECT_FALSE(*seen);

    // Stopped for good part-way: given up one bound after the last answer.
    drive_.resume();
    drive_.slow(5ms, 200ms);
    std::jthread stopper([this] {
        std::this_thread::sleep_for(500ms);
        drive_.stop();
    });
    const auto second = Clock::now();
    EXPECT_EQ(fsutil::answer_within(patience, drive_.at(), read_files(seen)),
              std::unexpected(fsutil::NoAnswer::timed_out));
    EXPECT_LT(Clock::now() - second, 500ms + 200ms + patience.bound + 2s);
    stopper.join();
    drive_.resume();
    EXPECT_TRUE(core::testing::eventually([&] { return seen->load(); }, 30s));
}

// Work heard by its drive calls, with a write into a stopped drive on one of its threads: the
// call is heard as unanswered for as long as it waits, while a thread of the work that waits on
// something else (the network, in a job) and work outside make no difference; once the drive
// answers, nothing waits. Given up, the work's threads, and a touch one of them starts, know it
// and have every drive call refused; other threads go on.
TEST_F(StallWatchOnAShare, AnUnansweredCallIsHeardWhereverItLandsAndGivenUpWorkMakesNoMore) {
    auto watch = std::make_shared<fsutil::StallWatch>();
    const int file = ::open((drive_.at() / "part").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    std::promise<void> network;
    std::shared_future<void> answer = network.get_future().share();
    std::jthread waiting([watch, answer] {
        const fsutil::StallWatch::OnThisThread working(watch);
        answer.wait();
    });
    EXPECT_FALSE(watch->longest_wait());

    drive_.stop();
    std::jthread writer([watch, file] {
        const fsutil::StallWatch::OnThisThread working(watch);
        EXPECT_TRUE(fsutil::write_all(file, "bytes"));
    });
    EXPECT_TRUE(core::testing::eventually(
        [&] { return watch->longest_wait().value_or(Clock::duration::zero()) >= 300ms; }, 30s));
    drive_.resume();
    writer.join();
    EXPECT_FALSE(watch->longest_wait());

    watch->give_up();
    std::jthread given_up([watch, file] {
        const fsutil::StallWatch::OnThisThread working(watch);
        EXPECT_TRUE(fsutil::given_up());
        EXPECT_EQ(fsutil::write_all(file, "more"), std::unexpected(fsutil::refused_call()));
        std::thread started(fsutil::in_same_work([file] {
            EXPECT_TRUE(fsutil::given_up());
            EXPECT_EQ(fsutil::sync_fd(file), std::unexpected(fsutil::refused_call()));
        }));
        started.join();
        const fsutil::Patience patience{5s, {}, nullptr};
        auto touched =
            fsutil::answer_within(patience, "/", [file] { return fsutil::sync_fd(file); });
        ASSERT_TRUE(touched);
        EXPECT_EQ(*touched, std::unexpected(fsutil::refused_call()));
    });
    given_up.join();
    EXPECT_FALSE(fsutil::given_up());
    EXPECT_TRUE(fsutil::write_all(file, "outside"));
    network.set_value();
    ::close(file);
    EXPECT_EQ(core::testing::read_file(root_ / "store" / "part"), "bytesoutside");
}

// A flush may rightly wait long while the kernel writes back (a busy disk): once it has waited
// a while, its drive is looked at, and each answer of a share counts as the flush's, so a flush
// on a share that answers never goes silent, while one on a stopped share does, and so does a
// plain call anywhere. (The flushes here are held by the test, as a long writeback holds one.
// Local disks: flush_progress_test.cpp.)
TEST_F(StallWatchOnAShare, AFlushIsHeardByItsSharesAnswers) {
    const int shared = ::open(drive_.at().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(shared, 0);
    struct Case {
        const char* what;
        int flushed;  // -1: a plain call
        bool stopped;
    };
    for (const Case& c :
         {Case{"a flush on a share that answers", shared, false},
          Case{"a flush on a stopped share", shared, true}, Case{"a plain call", -1, true}}) {
        SCOPED_TRACE(c.what);
        if (c.stopped) {
            drive_.stop();
        }
        auto watch = std::make_shared<fsutil::StallWatch>(50ms);
        std::promise<void> release;
        std::jthread call([watch, flushed = c.flushed, answer = release.get_future().share()] {
            const fsutil::StallWatch::OnThisThread working(watch);
            const fsutil::CallInFlight flush(flushed);
            answer.wait();
        });
        ASSERT_TRUE(core::testing::eventually([&] { return watch->longest_wait().has_value(); }));
        // Looked at as a job's thread looks: an answering flush for longer than the silence to
        // tell apart; a silent call, whose wait only grows, until it has been heard that long
        // (bounded), however late this thread gets to look.
        Clock::duration longest{};
        const auto began = Clock::now();
        const auto watched = c.stopped ? Clock::duration(30s) : Clock::duration(600ms);
        while (Clock::now() - began < watched && !(c.stopped && longest >= 500ms)) {
            longest = std::max(longest, watch->longest_wait().value_or(Clock::duration{}));
            std::this_thread::sleep_for(10ms);
        }
        if (c.stopped) {
            EXPECT_GE(longest, 500ms);
        } else {
            EXPECT_LT(longest, 400ms);
        }
        release.set_value();
        drive_.resume();
    }
    ::close(shared);
}

// What the touch throws reaches the caller; a void touch answers too.
TEST(AnswerWithinTouch, ATouchThatThrowsOrReturnsNothing) {
    const fsutil::Patience patience{5s, {}, nullptr};
    EXPECT_THROW(
        (void)fsutil::answer_within(patience, "/", []() -> int { throw std::runtime_error("x"); }),
        std::runtime_error);
    auto touched = std::make_shared<int>(0);
    EXPECT_TRUE(fsutil::answer_within(patience, "/", [touched] { *touched = 1; }));
    EXPECT_EQ(*touched, 1);
}

}  // namespace

namespace {

// A touch whose caller stopped waiting (here its stop; the bound alike) makes no drive call
// more: each is refused with ECANCELED and changes nothing, as a job's given-up work's calls
// are. Only the step that says it runs past the give-up makes its calls.
TEST(AnswerWithinTouch, ATouchGivenUpOnMakesNoDriveCallMore) {
    const core::testing::TempDir temp;
    const fsutil::UniqueFd folder_fd(
        ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_fd);
    // Each returns the errno of its failure, 0 when it was made.
    using Call = std::function<int(const fs::path&)>;
    const std::vector<std::pair<std::string, Call>> calls{
        {"mkdir",
         [](const fs::path& folder) {
             const auto made =
                 fsutil::drive_call([&] { return ::mkdir((folder / "after").c_str(), 0700); });
             return made == 0 ? 0 : errno;
         }},
        {"open_dir", [](const fs::path& folder) { return fsutil::open_dir(folder) ? 0 : errno; }},
        {"file_system",
         [](const fs::path& folder) { return fsutil::file_system(folder) ? 0 : errno; }},
        {"file_system_of", [fd = folder_fd.get()](
                               const fs::path&) { return fsutil::file_system_of(fd) ? 0 : errno; }},
        {"open_dir on a thread the touch started",
         [](const fs::path& folder) {
             int failure = 0;
             std::thread started(
                 fsutil::in_same_work([&] { failure = fsutil::open_dir(folder) ? 0 : errno; }));
             started.join();
             return failure;
         }},
    };
    std::stop_source stop;
    const fsutil::Patience patience{30s, stop.get_token(), nullptr};
    std::promise<void> release;
    struct Made {
        bool given_up = false;
        std::vector<int> refused;  // errno of each call made after the give-up
        bool past_give_up = false;
        int past_flush = -1;  // errno of the flush past the give-up; 0 when it was made
    };
    auto made = std::make_shared<std::promise<Made>>();
    auto outcome = made->get_future();
    const auto answered = fsutil::answer_within(
        patience, temp.path(),
        [made, stop, calls, held = release.get_future().share(), folder = temp.path()]() mutable {
            stop.request_stop();  // the caller's stop, once the touch is under way
            held.wait_for(30s);
            Made seen;
            seen.given_up = fsutil::given_up();
            for (const auto& [name, call] : calls) {
                seen.refused.push_back(call(folder));
            }
            {
                const fsutil::CallsPastGiveUp put_back;
                seen.past_give_up = fsutil::drive_call([&] {
                                        return ::mkdir((folder / "past").c_str(), 0700);
                                    }) == 0;
                // The step's flush too, which checks for the give-up between its calls.
                const fsutil::UniqueFd past(fsutil::drive_call([&] {
                    return ::open((folder / "past").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                }));
                const auto flushed = fsutil::sync_fd(past.get());
                seen.past_flush = flushed ? 0 : flushed.error().value();
            }
            made->set_value(seen);
        });
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), fsutil::NoAnswer::stopped);
    release.set_value();
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    const Made seen = outcome.get();
    EXPECT_TRUE(seen.given_up);
    ASSERT_EQ(seen.refused.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(seen.refused[i], ECANCELED) << calls[i].first;
    }
    EXPECT_FALSE(fs::exists(temp.path() / "after"));
    EXPECT_TRUE(seen.past_give_up);
    EXPECT_EQ(seen.past_flush, 0);
}

}  // namespace
