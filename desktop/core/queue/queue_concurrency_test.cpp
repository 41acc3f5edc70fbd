// Queue commands racing the job threads: pause, resume, cancel and move from several threads
// while jobs start and finish. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include "fetch_testing/recording_sink.h"
#include "queue/queue.h"
#include "queue_testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace download {
namespace {

TEST(ConcurrencyQueueTest, CommandsRaceTheJobThreads) {
    core::testing::TempDir temp;
    auto runner = std::make_shared<test::FakeRunner>();
    auto queue = test::open_queue(temp.path() / "downloads", runner,
                                  std::make_shared<test::RecordingSink>());
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 6; ++i) {
        auto job = queue->enqueue(JobKind::install, "game-" + std::to_string(i),
                                  temp.path() / "games", contracts::GameChannel::stable);
        ASSERT_TRUE(job);
        ids.push_back(job->id);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const auto id = ids[static_cast<std::size_t>(round + t) % ids.size()];
                switch ((round + t) % 5) {
                    case 0:
                        (void)queue->pause(id);
                        break;
                    case 1:
                        (void)queue->resume(id);
                        break;
                    case 2:
                        (void)queue->move_job(id, static_cast<std::uint64_t>(round % 7));
                        break;
                    case 3:
                        runner->finish(id, json::Value(true));
                        break;
                    default:
                        (void)queue->list();
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto id : ids) {
        (void)queue->cancel(id);
    }
    queue->shutdown();
    std::size_t running = 0;
    for (const auto& job : queue->list()) {
        running += job.status == JobStatus::running ? 1 : 0;
    }
    EXPECT_EQ(running, 0u);
}

}  // namespace
}  // namespace download
