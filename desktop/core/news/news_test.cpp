/*
 * Tests the news functions on real files in a temporary folder, with a manual clock and a scripted
 * access in place of the server. Where the access matters, a test sets its answer, calls news()
 * and looks at the list or the error; the marking tests write a copy directly and check the count
 * that comes back. The fixture doesn't create the store's folder, so the first write has to. Steps
 * within a test build on each other, because marks and copies stay on disk until the test ends.
 */
#include "news/news.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace news {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

using NewsAnswer = std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError>;

// Answers the news call as the test says; the other operations are not used here.
class ScriptedAccess final : public play::PlayAccess {
  public:
    // Starts as a transient error, so a test that sets nothing sees an unreachable server.
    NewsAnswer answer = std::unexpected(core::CoreError("network", "no", true));
    // Mutable because news() is const. It lets a test prove that the access was not asked at all.
    mutable int calls = 0;

    std::string device_id() const override { return "device"; }
    std::optional<std::string> account_id() const override { return std::nullopt; }
    std::shared_ptr<const api::ApiClient> online_api() const override { return nullptr; }
    std::shared_ptr<const api::ApiClient> online_api_as(
        const std::optional<std::string>&) const override {
        return nullptr;
    }
    std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError> library() const override {
        return std::unexpected(core::CoreError("unused", "unused"));
    }
    std::expected<ipc::Cached<api::GameDetail>, core::CoreError> game_detail(
        std::string_view) const override {
        return std::unexpected(core::CoreError("unused", "unused"));
    }
    NewsAnswer news(std::string_view) const override {
        ++calls;
        return answer;
    }
};

// Posts differ only in their id, the one field that the read marks go by.
api::NewsPost post(std::string id) {
    return api::NewsPost{std::move(id), "game-id", "Title", "Body", std::nullopt};
}

// With `offline` false this is a fresh page from the server; with true it is one from the page
// cache, and `cached_at` is its time.
ipc::Cached<api::Page<api::NewsPost>> page(std::vector<api::NewsPost> posts, bool offline,
                                           std::optional<std::string> cached_at = std::nullopt) {
    api::Page<api::NewsPost> data;
    data.items = std::move(posts);
    return {std::move(data), offline, std::move(cached_at)};
}

class News : public ::testing::Test {
  protected:
    TempDir dir_;
    // Must be declared after dir_, since members are built in that order and this path comes from
    // dir_.
    NewsStore store_{dir_ / "news"};
    core::testing::ManualClock clock_{1'767'225'600'000};  // 2026-01-01
    ScriptedAccess access_;
};

// The second fetch writes the copy again, yet the mark on "b" survives, because marks live in a
// file of their own.
TEST_F(News, FreshPostsAreSavedAndMarkedFromTheReadMarkers) {
    access_.answer = page({post("a"), post("b"), post("c")}, false);
    auto fresh = news(store_, clock_, access_, "my-game");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->unread, 3u);
    EXPECT_FALSE(fresh->offline);
    EXPECT_EQ(fresh->cachedAt, std::nullopt);
    // fetchedAt is the record's last field, so the compact text must end with it, and the time
    // must be the manual clock's.
    EXPECT_TRUE(read_file(dir_ / "news" / "my-game.json")
                    .ends_with(R"("fetchedAt":"2026-01-01T00:00:00.000Z"})"));

    ASSERT_EQ(mark_read(store_, "my-game", std::vector<std::string>{"b"}), 2u);
    auto again = news(store_, clock_, access_, "my-game");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unread, 2u);
    EXPECT_TRUE(again->items[1].read);
    EXPECT_FALSE(again->items[0].read);
}

TEST_F(News, OfflineAnswersTheSavedCopyOrNotCached) {
    // Offline without a copy.
    auto never = news(store_, clock_, access_, "my-game");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(),
              core::CoreError("not-cached",
                              "The news can't be loaded offline because it was never fetched."));

    // The page cache's posts when there is no copy of our own.
    access_.answer = page({post("p")}, true, "2025-12-31T00:00:00.000Z");
    // This answer is shown but not saved, so the copy written further down is the first one.
    auto from_pages = news(store_, clock_, access_, "my-game");
    ASSERT_TRUE(from_pages);
    EXPECT_TRUE(from_pages->offline);
    EXPECT_EQ(from_pages->cachedAt, "2025-12-31T00:00:00.000Z");

    // With a copy: the copy and its time, whether the account answered offline or failed.
    ASSERT_TRUE(
        write_cache(store_.dir(), "my-game", {post("x"), post("y")}, "2025-06-01T00:00:00.000Z"));
    // In the first round the access still answers the offline page with the single post "p", so
    // two items prove that the copy wins. The second round swaps in a transient error.
    for (bool failed : {false, true}) {
        if (failed) {
            access_.answer = std::unexpected(core::CoreError("offline-not-cached", "no", true));
        }
        auto copy = news(store_, clock_, access_, "my-game");
        ASSERT_TRUE(copy);
        EXPECT_TRUE(copy->offline);
        EXPECT_EQ(copy->cachedAt, "2025-06-01T00:00:00.000Z");
        EXPECT_EQ(copy->items.size(), 2u);
    }

    // An error that is not transient passes unchanged.
    access_.answer = std::unexpected(core::CoreError("not-found", "Not found."));
    // The copy from above is still there, so this also shows that it doesn't hide a lasting error.
    auto refused = news(store_, clock_, access_, "my-game");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "not-found");
    EXPECT_EQ(refused.error().message(), "Not found.");
}

// Tries an upper-case letter, an empty slug, a double hyphen and a leading hyphen. The count at
// the end shows that the slug is checked before the access is asked.
TEST_F(News, InvalidSlugsAreNoGame) {
    for (std::string_view slug : {"My-game", "", "a--b", "-a"}) {
        auto listed = news(store_, clock_, access_, slug);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), core::CoreError("not-found", "There is no such game."));
        auto marked = mark_read(store_, slug, std::nullopt);
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error().code(), "not-found");
    }
    EXPECT_EQ(access_.calls, 0);
}

TEST_F(News, MarkReadRules) {
    // Without a copy: 0, and the id is kept all the same.
    ASSERT_EQ(mark_read(store_, "g", std::vector<std::string>{"a"}), 0u);
    // "a" was marked before this copy existed and counts now: of a, b and c only b and c are
    // unread, so the empty list below gives 2.
    ASSERT_TRUE(write_cache(store_.dir(), "g", {post("a"), post("b"), post("c")}, "t"));
    EXPECT_EQ(mark_read(store_, "g", std::vector<std::string>{}), 2u);
    // Twice the same id keeps one; an id not among the posts changes nothing; 65 bytes: ignored.
    EXPECT_EQ(mark_read(store_, "g",
                        std::vector<std::string>{"b", "b", "zz", std::string(65, 'i'),
                                                 std::string(64, 'k')}),
              1u);
    // The order matters as well: "a" from the first call stays in front and new ids follow as
    // given. An id of exactly 64 bytes is still kept.
    EXPECT_EQ(read_markers(store_.dir()).at("g"),
              (std::vector<std::string>{"a", "b", "zz", std::string(64, 'k')}));
    // Absent ids: every saved post.
    EXPECT_EQ(mark_read(store_, "g", std::nullopt), 0u);
    // An empty list still creates the game's entry.
    EXPECT_EQ(mark_read(store_, "other", std::vector<std::string>{}), 0u);
    // at() throws on a missing key, so this line also proves that the entry exists.
    EXPECT_TRUE(read_markers(store_.dir()).at("other").empty());
    EXPECT_EQ(read_file(dir_ / "news" / "read.json").substr(0, 6), R"({"g":[)");
}

// The ids run from id-0 to id-500, one more than the limit. The two saved posts carry the first
// and the last of them, so the count shows which end was cut.
TEST_F(News, At501IdsTheOldestIsDropped) {
    ASSERT_TRUE(write_cache(store_.dir(), "g", {post("id-0"), post("id-500")}, "t"));
    std::vector<std::string> ids;
    for (int i = 0; i <= 500; ++i) {
        ids.push_back(fmt::format("id-{}", i));
    }
    EXPECT_EQ(mark_read(store_, "g", ids), 1u);  // "id-0" fell out and is unread again
    const auto markers = read_markers(store_.dir()).at("g");
    ASSERT_EQ(markers.size(), max_read_ids);
    EXPECT_EQ(markers.front(), "id-1");
}

// One file is not JSON at all; the other is valid JSON but lacks the required fetchedAt, and that
// counts as no copy too.
TEST_F(News, DamagedFilesReadAsEmptyAndTheNextWriteReplacesThem) {
    fs::create_directories(store_.dir());
    write_file(store_.dir() / "read.json", "[not json");
    write_file(store_.dir() / "g.json", R"({"posts":[]})");
    EXPECT_TRUE(read_markers(store_.dir()).empty());
    EXPECT_FALSE(read_cache(store_.dir(), "g"));
    // Without a readable copy there are no known posts to count, hence 0, but the id is stored.
    EXPECT_EQ(mark_read(store_, "g", std::vector<std::string>{"a"}), 0u);
    EXPECT_EQ(read_markers(store_.dir()).at("g"), std::vector<std::string>{"a"});
}

TEST_F(News, AnUnwritableCopyFailsWithIo) {
    // A folder with something in it stands where the file should go, so the write can't succeed
    // even though its parent folder exists.
    fs::create_directories(store_.dir() / "g.json" / "in-the-way");
    access_.answer = page({post("a")}, false);
    auto failed = news(store_, clock_, access_, "g");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "io");
}

}  // namespace
}  // namespace news
