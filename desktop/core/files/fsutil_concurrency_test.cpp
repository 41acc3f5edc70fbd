// Atomic writes, unique stamps, bounded folder touches and the watch of a work's drive calls
// used from many threads at once, in a suite of its own so the ThreadSanitizer build runs it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/answer_within.h"
#include "files/fd_io.h"
#include "files/fsutil.h"
#include "testing/temp_dir.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;
using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;

// Several threads replace one file again and again while a reader watches: every content the
// reader sees is one writer's whole document.
TEST(ConcurrencyWriteAtomic, ConcurrentWritersOfOneTargetNeverTearTheFile) {
    TempDir tmp;
    const fs::path target = tmp / "queue.json";
    constexpr int writers = 6;
    constexpr int rounds = 40;
    constexpr std::size_t size = 256 * 1024;
    ASSERT_TRUE(write_atomic(target, std::string(size, 'a')).has_value());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::set<std::string> torn;
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = read_file(target);
            const bool whole =
                seen.size() == size && seen.find_first_not_of(seen.front()) == std::string::npos;
            if (!whole && torn.size() < 3) {
                torn.insert(seen.substr(0, 64));
            }
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::string document(size, static_cast<char>('b' + w));
            for (int i = 0; i < rounds; ++i) {
                if (!write_atomic(target, document).has_value()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(torn.empty());
    const std::string last = read_file(target);
    EXPECT_EQ(last.size(), size);
    EXPECT_EQ(last.find_first_not_of(last.front()), std::string::npos);
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"queue.json"});
}

TEST(ConcurrencyUniqueStamp, ThreeNumbersThatDifferBetweenThreads) {
    std::vector<std::string> stamps(2000);
    std::thread other([&] {
        for (std::size_t i = 0; i < stamps.size(); i += 2) {
            stamps[i] = unique_stamp();
        }
    });
    for (std::size_t i = 1; i < stamps.size(); i += 2) {
        stamps[i] = unique_stamp();
    }
    other.join();
    EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()).size(), stamps.size());

    const std::string stamp = unique_stamp();
    const auto first = stamp.find('-');
    const auto second = stamp.find('-', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(stamp.substr(first + 1, second - first - 1), std::to_string(::getpid()));
    EXPECT_EQ(stamp.find_first_not_of("0123456789-"), std::string::npos);
}

// Threads touch one folder whose touches hang (until the test lets them go) and another that
// answers, sharing one stuck list: the hung folder's first touches give up after the bound and
// the later ones at once, the other folder's answer every time, and once the hung touches end
// the folder leaves the list.
TEST(ConcurrencyAnswerWithin, TouchesOfAHungFolderAndAnotherFromManyThreads) {
    TempDir tmp;
    const fs::path hung = tmp / "hung";
    const fs::path answering = tmp / "answering";
    auto stuck = std::make_shared<StuckFolders>();
    const Patience patience{std::chrono::seconds(1), {}, stuck};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();

    std::atomic<int> gave_up{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                if (!answer_within(patience, hung, [released] {
                        released.wait();
                        return 1;
                    })) {
                    ++gave_up;
                }
                if (answer_within(patience, answering, [answering] {
                        return answering.string();
                    }) == answering.string()) {
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(gave_up.load(), 40);
    EXPECT_EQ(answered.load(), 40);
    EXPECT_TRUE(stuck->contains(hung));
    EXPECT_FALSE(stuck->contains(answering));

    release.set_value();
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         stuck->contains(hung) && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(stuck->contains(hung));
}

// The threads of one work make drive calls (flushes of files of their own), join and leave,
// and start helpers that join with them, while a watcher reads how long the oldest call waits
// and then gives the work up: every call after that is refused, on every thread of the work,
// and a thread outside it is not.
TEST(ConcurrencyStallWatch, CallsJoinsAndAGiveUpFromManyThreads) {
    TempDir tmp;
    auto watch = std::make_shared<StallWatch>();
    std::atomic<bool> given{false};
    std::atomic<int> made_after{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = (tmp / ("f" + std::to_string(t))).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            for (int round = 0; round < 200; ++round) {
                const StallWatch::OnThisThread working(watch);
                const bool after = given.load();
                std::thread helper(in_same_work([fd] { (void)sync_fd(fd); }));
                const auto synced = sync_fd(fd);
                helper.join();
                if (after && synced) {
                    ++made_after;
                }
            }
            ::close(fd);
        });
    }
    for (int look = 0; look < 200; ++look) {
        (void)watch->longest_wait();
        if (look == 100) {
            watch->give_up();
            given = true;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(made_after.load(), 0);
    EXPECT_FALSE(watch->longest_wait());
    EXPECT_FALSE(given_up());
    const int fd = ::open((tmp / "outside").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_TRUE(sync_fd(fd));
    ::close(fd);
}

}  // namespace
}  // namespace fsutil
