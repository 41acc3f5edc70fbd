#include "common/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// Holds a task until the test lets it go.
struct PoolGate {
    std::latch entered{1};
    std::latch open{1};
    void pass() {
        entered.count_down();
        open.wait();
    }
};

TEST(ConcurrencyWorkerPool, RunsEveryTaskOnceOnItsNamedThreads) {
    WorkerPool pool("pool-test-names", 4, 3);
    ASSERT_EQ(pool.size(), 4u);
    // One slot per worker, written without a lock: two tasks on one worker index at once race.
    std::vector<int> per_worker(pool.size(), 0);
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<bool> names_right = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_TRUE(pool.submit([&, i](std::size_t worker) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            if (std::string(name) != "pool-test-names") {
                names_right = false;
            }
            per_worker.at(worker) += 1;
            runs[i] += 1;
        }));
    }
    EXPECT_TRUE(pool.join());
    EXPECT_TRUE(names_right);
    int total = 0;
    for (int n : per_worker) {
        total += n;
    }
    EXPECT_EQ(total, 1000);
    for (const auto& n : runs) {
        EXPECT_EQ(n.load(), 1);
    }
    EXPECT_FALSE(pool.submit([](std::size_t) {}));  // joined
    EXPECT_TRUE(pool.join());                       // a second join says the same
}

TEST(ConcurrencyWorkerPool, HandsAThrowToTheOwnerAndDropsTheRest) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* message;
    };
    const Case cases[] = {
        {"std exception", [] { throw std::runtime_error("disk on fire"); },
         "a background task failed: disk on fire"},
        {"anything else", [] { throw 42; },
         "a background task failed: an exception of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerPool pool("pool-test-throw", 1, 8);
        PoolGate gate;
        std::atomic<int> after = 0;
        ASSERT_TRUE(pool.submit([&](std::size_t) {
            gate.pass();
            c.thrower();
        }));
        gate.entered.wait();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(pool.submit([&](std::size_t) { ++after; }));
        }
        gate.open.count_down();
        const auto joined = pool.join();
        ASSERT_FALSE(joined);
        EXPECT_TRUE(joined.error().is<WorkerPoolError::Threw>());
        EXPECT_EQ(joined.error().code(), "task-threw");
        EXPECT_EQ(joined.error().message(), c.message);
        EXPECT_EQ(after.load(), 0);  // the job failed: what was queued never ran
    }
}

TEST(ConcurrencyWorkerPool, AsksTheStopBeforeEveryTask) {
    std::atomic<int> ran = 0;
    WorkerPool pool("pool-test-stop", 1, 10, [&] { return ran.load() >= 3; });
    // Queued while the first task is held, so every later task is asked about.
    PoolGate gate;
    ASSERT_TRUE(pool.submit([&](std::size_t) {
        gate.pass();
        ++ran;
    }));
    gate.entered.wait();
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(pool.submit([&](std::size_t) { ++ran; }));
    }
    gate.open.count_down();
    const auto joined = pool.join();
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is<WorkerPoolError::Stopped>());
    EXPECT_EQ(ran.load(), 3);
}

// A cancel while the queue is full reaches the submitter waiting for room and the owner waiting
// in `join`, though no task ends to wake them.
TEST(ConcurrencyWorkerPool, CancelInAFullQueueEndsEveryWait) {
    for (const bool in_join : {false, true}) {
        SCOPED_TRACE(in_join ? "owner in join" : "submitter waiting for room");
        std::atomic<bool> cancel = false;
        WorkerPool pool("pool-test-full", 1, 4, [&] { return cancel.load(); });
        PoolGate gate;
        std::atomic<int> queued_ran = 0;
        auto held = std::make_shared<int>(0);  // captured by the queued tasks only
        ASSERT_TRUE(pool.submit([&](std::size_t) { gate.pass(); }));
        gate.entered.wait();
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(pool.submit([&, held](std::size_t) { ++queued_ran; }));
        }
        std::atomic<bool> waiter_done = false;
        std::expected<void, WorkerPoolError> joined;
        std::jthread waiter([&] {
            if (in_join) {
                joined = pool.join();
            } else {
                EXPECT_FALSE(pool.submit([&](std::size_t) { ++queued_ran; }));
            }
            waiter_done = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(waiter_done.load());  // the queue is full, the running task held
        cancel = true;
        // The wait sees the cancel and drops the queue; a submitter returns at once, the owner
        // in join still waits for the running task, which ends by itself.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((held.use_count() > 1 || (!in_join && !waiter_done.load())) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(held.use_count(), 1);
        EXPECT_EQ(waiter_done.load(), !in_join);
        gate.open.count_down();
        waiter.join();
        if (!in_join) {
            joined = pool.join();
        }
        ASSERT_FALSE(joined);
        EXPECT_TRUE(joined.error().is<WorkerPoolError::Stopped>());
        EXPECT_EQ(queued_ran.load(), 0);
    }
}

TEST(ConcurrencyWorkerPool, DestructionDropsWaitingTasksAndWaitsForRunningOnes) {
    auto pool = std::make_unique<WorkerPool>("pool-test-drop", 2, 8);
    PoolGate first;
    PoolGate second;
    std::atomic<int> finished = 0;
    std::atomic<int> queued_ran = 0;
    auto held = std::make_shared<int>(0);  // captured by the waiting tasks only
    ASSERT_TRUE(pool->submit([&](std::size_t) {
        first.pass();
        ++finished;
    }));
    ASSERT_TRUE(pool->submit([&](std::size_t) {
        second.pass();
        ++finished;
    }));
    first.entered.wait();
    second.entered.wait();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pool->submit([&, held](std::size_t) { ++queued_ran; }));
    }
    std::jthread owner([&] { pool.reset(); });
    // The waiting tasks, and what they hold, go at once; the running ones are waited for.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (held.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(held.use_count(), 1);
    first.open.count_down();
    second.open.count_down();
    owner.join();
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(queued_ran.load(), 0);
}

TEST(ConcurrencyWorkerPool, ATaskCannotJoinItsOwnPool) {
    WorkerPool pool("pool-test-self", 2);
    std::optional<std::expected<void, WorkerPoolError>> inner;
    ASSERT_TRUE(pool.submit([&](std::size_t) { inner = pool.join(); }));
    EXPECT_TRUE(pool.join());
    ASSERT_TRUE(inner.has_value());
    ASSERT_FALSE(*inner);
    EXPECT_TRUE(inner->error().is<WorkerPoolError::JoinFromTask>());
}

}  // namespace
}  // namespace core
