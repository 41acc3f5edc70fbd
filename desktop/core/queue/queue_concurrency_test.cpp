// Queue commands racing the job threads: pause, resume, cancel and move from several threads
// while jobs start and finish; and work whose drive call gets no answer, let go while the next
// job runs and ending after its job was cancelled. Run under ThreadSanitizer too.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "fetch_testing/recording_sink.h"
#include "files/answer_within.h"
#include "queue/queue.h"
#include "queue_testing/fake_runner.h"
#include "testing/eventually.h"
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

// Its "held-game" job is held in a drive call that gets no answer until released, as work in a
// folder that doesn't answer is, and then ends done (the call was its swap's commit); it notes
// whether its work, and a thread that work started, saw that they were given up. Every other
// job ends done at once.
class HeldWorkRunner final : public JobRunner {
  public:
    std::expected<json::Value, DownloadError> execute(const JobRun& run) override {
        if (run.job.gameSlug == "held-game") {
            {
                const fsutil::CallInFlight call;
                started.set_value();
                release_future.wait();
            }
            std::thread helper(
                fsutil::in_same_work([this] { helper_given_up = fsutil::given_up(); }));
            helper.join();
            work_given_up = fsutil::given_up();
        }
        return json::Value(true);
    }
    std::string installed_build_id(const std::filesystem::path&) override { return {}; }

    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> release_future = release.get_future().share();
    std::atomic<bool> work_given_up{false};
    std::atomic<bool> helper_given_up{false};
};

// Paused at once; given up on once its drive call has waited the bound, while the next job runs;
// cancelled at once. Woken, its threads know they were given up, and its late end is recorded:
// the folder holds what it finished, so the record says so.
TEST(ConcurrencyQueueTest, SilentWorkIsLetGoAndItsLateEndIsRecorded) {
    using namespace std::chrono_literals;
    core::testing::TempDir temp;
    auto runner = std::make_shared<HeldWorkRunner>();
    DownloadQueue::Options options;
    options.folder = temp.path() / "downloads";
    options.sink = std::make_shared<test::RecordingSink>();
    options.config.platform = contracts::this_platform;
    options.runner = runner;
    options.patience.bound = 300ms;
    auto queue = std::move(*DownloadQueue::open(std::move(options)));
    // In folders of their own: the held one counts as not answering until the work ends.
    auto held = queue->enqueue(JobKind::install, "held-game", temp.path() / "held",
                               contracts::GameChannel::stable);
    auto next = queue->enqueue(JobKind::install, "next-game", temp.path() / "games",
                               contracts::GameChannel::stable);
    ASSERT_TRUE(held && next);
    ASSERT_EQ(runner->started.get_future().wait_for(30s), std::future_status::ready);

    ASSERT_TRUE(queue->pause(held->id));
    EXPECT_EQ(queue->list()[0].status, JobStatus::paused);
    EXPECT_TRUE(test::wait_status(*queue, next->id, JobStatus::done));
    ASSERT_TRUE(queue->cancel(held->id));
    EXPECT_EQ(queue->list()[0].status, JobStatus::cancelled);

    runner->release.set_value();
    EXPECT_TRUE(test::wait_status(*queue, held->id, JobStatus::done));
    EXPECT_TRUE(core::testing::eventually([&] { return queue.use_count() == 1; }, 30s));
    EXPECT_TRUE(runner->work_given_up);
    EXPECT_TRUE(runner->helper_given_up);
    queue->shutdown();
}

}  // namespace
}  // namespace download
