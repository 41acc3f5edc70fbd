// The downloads plugin's commands sent back to back, as quick clicks send them: they take effect
// in the order they were sent, though each runs on the task pool. Two installs stand in the queue
// in the order asked, an add or a removal of a library folder is in the listing asked right after
// it, a pause then a resume of a job leaves it queued, the queue listed right after a pause shows
// the job paused, and of two bandwidth limits the second holds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "downloads_plugin_fixture.h"

namespace tovrin_launcher_lib {
namespace {

using namespace downloads_testing;

// Each try is a pair sent back to back; in the order the pool happens to run them, the second
// would overtake the first in about half the tries.
constexpr int tries = 10;

shell::Reply answer_of(std::future<shell::Reply>& sent) {
    if (sent.wait_for(30s) != std::future_status::ready) {
        return shell::Reply{false, "\"no answer\""};
    }
    return sent.get();
}

std::vector<std::string> slugs_in_queue(Plugin& p) {
    std::vector<std::string> slugs;
    for (const auto& job : p.value("queue").as_array()) {
        slugs.push_back(text_of(job, "gameSlug"));
    }
    return slugs;
}

std::vector<std::string> listed_paths(const shell::Reply& reply) {
    std::vector<std::string> paths;
    auto list = json::parse(reply.json);
    if (reply.ok && list && list->is_array()) {
        for (const auto& folder : list->as_array()) {
            paths.push_back(text_of(folder, "path"));
        }
    }
    return paths;
}

bool lists(const std::vector<std::string>& paths, const fs::path& folder) {
    return std::ranges::find(paths, folder.string()) != paths.end();
}

TEST(ConcurrencyDownloadsOrder, BackToBackInstallsStandInTheOrderAsked) {
    Plugin p;
    for (int i = 0; i < tries; ++i) {
        const std::string first = fmt::format("first-{}", i);
        const std::string second = fmt::format("second-{}", i);
        auto a = p.send("enqueue_install", R"({"gameSlug":")" + first + R"("})");
        auto b = p.send("enqueue_install", R"({"gameSlug":")" + second + R"("})");
        ASSERT_TRUE(answer_of(a).ok);
        ASSERT_TRUE(answer_of(b).ok);
        const auto slugs = slugs_in_queue(p);
        const auto at_first = std::ranges::find(slugs, first);
        const auto at_second = std::ranges::find(slugs, second);
        ASSERT_NE(at_second, slugs.end());
        EXPECT_LT(at_first, at_second) << "try " << i << ": " << fmt::format("{}", slugs);
    }
}

TEST(ConcurrencyDownloadsOrder, AnAddOrARemovalIsInTheListingAskedRightAfter) {
    Plugin p;
    for (int i = 0; i < tries; ++i) {
        const fs::path folder = p.home.app_dir().parent_path() / fmt::format("extra-{}", i);
        const std::string args = R"({"path":)" + json::write(json::Value(folder.string())) + "}";
        auto added = p.send("add_library", args);
        auto after_add = p.send("list_libraries");
        ASSERT_TRUE(answer_of(added).ok);
        EXPECT_TRUE(lists(listed_paths(answer_of(after_add)), folder)) << "try " << i;

        auto removed = p.send("remove_library", args);
        auto after_removal = p.send("list_libraries");
        ASSERT_TRUE(answer_of(removed).ok);
        EXPECT_FALSE(lists(listed_paths(answer_of(after_removal)), folder)) << "try " << i;
    }
}

TEST(ConcurrencyDownloadsOrder, OfTwoBandwidthLimitsTheSecondHolds) {
    Plugin p;
    for (int i = 0; i < tries; ++i) {
        const std::uint32_t first = 100 + 2 * i;
        const std::uint32_t second = first + 1;
        auto a = p.send("set_bandwidth_limit", fmt::format(R"({{"kibPerSecond":{}}})", first));
        auto b = p.send("set_bandwidth_limit", fmt::format(R"({{"kibPerSecond":{}}})", second));
        ASSERT_TRUE(answer_of(a).ok);
        ASSERT_TRUE(answer_of(b).ok);
        EXPECT_EQ(p.l->app->state<state::AppState>()->settings().downloadLimitKib, second)
            << "try " << i;
        EXPECT_EQ(p.queue()->limiter().limit(), std::uint64_t{second} * 1024) << "try " << i;
    }
}

// Two jobs: the first keeps the queue's one slot while the test steers the one behind it, whose
// id argument is `next`.
class HeldQueue {
  public:
    HeldQueue() {
        download::set_chunk_source(*p.downloads().chunk_source(), source);
        p.start();
        EXPECT_TRUE(p.call("enqueue_install", R"({"gameSlug":"held-game"})").ok);
        const json::Value waiting = p.value("enqueue_install", R"({"gameSlug":"next-game"})");
        if (const json::Value* id = waiting.find("id")) {
            next = R"({"id":)" + json::write(*id) + "}";
        }
    }
    ~HeldQueue() {
        source->release();
        p.l->app->shutdown();
    }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;

    Plugin p{"", "", false};
    std::shared_ptr<HeldSource> source = std::make_shared<HeldSource>();
    std::string next;
};

TEST(ConcurrencyDownloadsOrder, APauseThenAResumeLeaveTheJobQueued) {
    HeldQueue held;
    Plugin& p = held.p;
    ASSERT_FALSE(held.next.empty());
    for (int i = 0; i < tries; ++i) {
        auto paused = p.send("pause", held.next);
        auto resumed = p.send("resume", held.next);
        ASSERT_TRUE(answer_of(paused).ok);
        ASSERT_TRUE(answer_of(resumed).ok);
        const auto jobs = p.value("queue").as_array();
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(text_of(jobs[1], "status"), "queued") << "try " << i;
    }
}

// The listing takes its turn too: sent right after a pause, it shows the job paused, whichever
// of the two the pool runs first.
TEST(ConcurrencyDownloadsOrder, TheQueueListedRightAfterAPauseShowsItPaused) {
    HeldQueue held;
    Plugin& p = held.p;
    ASSERT_FALSE(held.next.empty());
    // Unordered, the listing overtakes the pause in about one try of five.
    for (int i = 0; i < 6 * tries; ++i) {
        auto paused = p.send("pause", held.next);
        auto listed = p.send("queue");
        const shell::Reply list = answer_of(listed);
        ASSERT_TRUE(answer_of(paused).ok);
        ASSERT_TRUE(list.ok) << list.json;
        auto jobs = json::parse(list.json);
        ASSERT_TRUE(jobs && jobs->is_array() && jobs->as_array().size() == 2) << list.json;
        EXPECT_EQ(text_of(jobs->as_array()[1], "status"), "paused") << "try " << i;
        ASSERT_TRUE(p.call("resume", held.next).ok);
    }
}

}  // namespace
}  // namespace tovrin_launcher_lib
