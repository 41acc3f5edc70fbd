// Races of the once-cell and the pools; labelled to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "shell/async_cell.h"
#include "shell/fake_host.h"
#include "shell/test_call.h"
#include "shell/worker_pool.h"

namespace shell {
namespace {

struct Service {
    // Holds the number of the build call that made this object, so a test can tell which attempt
    // was kept.
    int generation = 0;
};

TEST(ConcurrencyAsyncCell, ManyCallersShareOneBuild) {
    AsyncCell<Service> cell;
    std::atomic<int> builds = 0;
    constexpr int callers = 16;
    // Holds the threads back until all 16 have arrived, so that their calls overlap as much as
    // possible.
    std::barrier start(callers);
    std::vector<std::shared_ptr<Service>> got(callers);
    {
        // The jthread destructors join at the end of this block, so the checks after it read the
        // results once every thread has finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto made = cell.get_or_try_init(
                    [&]() -> std::expected<std::shared_ptr<Service>, std::string> {
                        const int n = ++builds;
                        // Gives the other callers a chance to arrive while the build is still
                        // under way.
                        std::this_thread::yield();
                        return std::make_shared<Service>(Service{n});
                    });
                ASSERT_TRUE(made.has_value());
                // Each thread writes only its own slot of a vector that is never resized, so no
                // lock is needed.
                got[i] = *made;
            });
        }
    }
    EXPECT_EQ(builds.load(), 1);
    for (const auto& service : got) {
        // Compares pointers, so equal contents in separate objects would not pass.
        EXPECT_EQ(service, got.front());
    }
    EXPECT_EQ(cell.get(), got.front());
}

// With 8 callers, builds 1 to 3 each fail for the caller that ran them, and that caller does not
// retry. Build 4 succeeds, and its caller and the remaining four share the result, hence 4
// attempts and 3 failures.
TEST(ConcurrencyAsyncCell, AFailedBuildLeavesItEmptyForTheNextCaller) {
    AsyncCell<Service> cell;
    std::atomic<int> attempts = 0;
    constexpr int callers = 8;
    std::barrier start(callers);
    std::atomic<int> failures = 0;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                auto made = cell.get_or_try_init(
                    [&]() -> std::expected<std::shared_ptr<Service>, std::string> {
                        // The first three builds fail; the fourth succeeds.
                        const int n = ++attempts;
                        if (n <= 3) {
                            return std::unexpected("device-id");
                        }
                        return std::make_shared<Service>(Service{n});
                    });
                if (!made) {
                    ++failures;
                }
            });
        }
    }
    EXPECT_EQ(attempts.load(), 4);
    EXPECT_EQ(failures.load(), 3);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(cell.get()->generation, 4);
}

TEST(ConcurrencyWorkerPool, RunsQueuedJobsBeforeStopping) {
    std::atomic<int> ran = 0;
    WorkerPool pool("test", 4);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pool.post([&] { ++ran; }));
    }
    pool.stop();
    // Nothing waits for the jobs before stop(), so a count of 100 shows that it ran those still
    // queued. A later post must be refused.
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(pool.post([&] { ++ran; }));
}

TEST(ConcurrencySerialThread, AtOnceCommandsRunOneAtATimeInArrivalOrder) {
    FakeHost host;
    std::vector<int> order;  // touched only on the serial thread
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    CommandTable table;
    table.add("step", Mode::at_once, [&](Request& r) -> Reply {
        // A count above 1 means another call is between the increment and the decrement. The flag
        // is kept for the test thread to check after shutdown.
        if (++inside > 1) {
            overlapped = true;
        }
        order.push_back(static_cast<int>(r.find("n")->as_u64()));
        --inside;
        return Reply::null();
    });
    std::map<std::string, AccessEntry, std::less<>> allowed;
    // The key is the same full command string that invoke is given below, while the table itself
    // registers plain "step".
    allowed.emplace("plugin:p|step", AccessEntry{{"main"}});
    auto app = AppBuilder()
                   .plugin(Plugin{"p", table.handler(), nullptr, nullptr})
                   .build(AppContext{"", "", "0.1.0", AccessList(allowed), {}, {}, {}, {}}, host);
    ASSERT_TRUE(app.has_value());
    std::atomic<int> answered = 0;
    for (int i = 0; i < 200; ++i) {
        (*app)->invoke("plugin:p|step", *json::parse("{\"n\":" + std::to_string(i) + "}"),
                       main_page(), Responder("step", [&](Reply) { ++answered; }));
    }
    (*app)->shutdown();
    EXPECT_EQ(answered.load(), 200);
    EXPECT_FALSE(overlapped.load());
    // An assertion rather than an expectation, because the loop below indexes up to 199 and must
    // not run on a shorter vector.
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(ConcurrencyResponder, AnswersOnceWhoeverAnswersFirst) {
    std::atomic<int> delivered = 0;
    {
        Responder responder("race", [&](Reply) { ++delivered; });
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            // Captures by value, so each thread answers through its own copy; a single delivery
            // shows that the copies share one answered state.
            threads.emplace_back([responder] { responder.answer(Reply::null()); });
        }
    }
    EXPECT_EQ(delivered.load(), 1);
}

}  // namespace
}  // namespace shell
