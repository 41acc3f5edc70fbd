// Saved pages read for offline answers: straight from the text, through a value, or written
// as the answer's text with the images put in once, the same answer to the byte, images
// inlined wherever a page names them.
#include "offline/saved_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contracts/encoding.h"
#include "ipc/results.h"
#include "json/json.h"
#include "testing/temp_dir.h"
#include "wire/games.h"

namespace offline::cache {
namespace {

using core::testing::TempDir;
using core::testing::write_file;
using StorePage = api::Page<api::GameSummary>;

std::string png(char fill, std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, fill);
    return bytes;
}

std::string data_url(const std::string& bytes) {
    return "data:image/png;base64," + encoding::encode_canonical_base64(encoding::as_bytes(bytes));
}

struct SavedPages : ::testing::Test {
    TempDir dir;
    PageCache cache = root(dir / "cache");
    images::ImageStore images{dir / "cache" / "images", 64 * 1024 * 1024};
    const std::string capsule = png('c', 100 * 1024 + 1);  // each length remainder of base64
    const std::string icon = png('i', 100 * 1024 + 2);
    const std::string shot = png('s', 99);

    void SetUp() override {
        ASSERT_TRUE(images::store(images, "https://img.test/capsule.png", capsule));
        ASSERT_TRUE(images::store(images, "https://img.test/icon.png", icon));
        ASSERT_TRUE(images::store(images, "https://img.test/shot.png", shot));
    }

    // Writes the file by hand, as a damaged or older file may stand.
    void save(std::string_view name, std::string_view text) {
        const auto file = file_of(cache, name);
        std::filesystem::create_directories(file.parent_path());
        write_file(file, text);
    }

    template <class T>
    static std::string written(const std::optional<SavedPage<T>>& page) {
        return page ? page->cachedAt + " " + json::write(page->data) : "nothing";
    }

    template <class T>
    std::string directly(std::string_view name) {
        images::Inliner inliner(images);
        return written(read_page_directly<T>(*read_text(cache, name), inliner));
    }
    template <class T>
    std::string through_value(std::string_view name) {
        images::Inliner inliner(images);
        return written(read_page_through_value<T>(*read_text(cache, name), inliner));
    }

    // The answer as the account service gives it, written from the record read_page reads.
    template <class T>
    static ipc::Cached<T> answer(SavedPage<T>&& page) {
        return ipc::Cached<T>{std::move(page.data), true, std::move(page.cachedAt)};
    }
    template <class T>
    std::string record_answer(std::string_view name) {
        auto page = read_page<T>(cache, name, images);
        return page ? json::write(answer(std::move(*page))) : "nothing";
    }
    template <class T>
    std::string text_answer(std::string_view name) {
        return read_answer_text<T>(cache, name, images, answer<T>).value_or("nothing");
    }
    template <class T>
    std::string answer_directly(std::string_view name) {
        auto make = answer<T>;
        return write_answer_directly<T>(*read_text(cache, name), images, make).value_or("nothing");
    }
};

constexpr std::string_view game_fields =
    R"("id":"00000000-0000-4000-8000-000000000001","slug":"one","short":"A game.",)"
    R"("platforms":["linux-x64","https://img.test/shot.png"],"price":{"model":"free",)"
    R"("display":"https://img.test/shot.png"})";

// Images in image keys, in other texts, in a list, in kept and skipped keys; a missing image
// and a text that only starts like an address stay as they are.
TEST_F(SavedPages, BothWaysGiveTheSameAnswer) {
    const std::string page =
        R"({"items":[{)" + std::string(game_fields) +
        R"(,"title":"https://img.test/icon.png",)"
        R"("capsuleUrl":"https://img.test/capsule.png",)"
        R"("iconUrl":"https://img.test/icon.png","unknown":"https://img.test/shot.png"},{)" +
        std::string(game_fields) +
        R"(,"title":"http","capsuleUrl":"https://img.test/missing.png",)"
        R"("iconUrl":null,"releasedAt":"https:"}],"nextCursor":"c2"})";
    ASSERT_TRUE(write(cache, "public/games", *json::parse(page), "2026-01-01T00:00:00.000Z"));

    const std::string direct = directly<StorePage>("public/games");
    EXPECT_EQ(direct, through_value<StorePage>("public/games"));
    const auto read = read_page<StorePage>(cache, "public/games", images);
    ASSERT_TRUE(read);
    EXPECT_EQ(written(read), direct);

    const auto& first = read->data.items.at(0);
    EXPECT_EQ(read->cachedAt, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(first.capsuleUrl, data_url(capsule));
    EXPECT_EQ(first.iconUrl, data_url(icon));
    EXPECT_EQ(first.title, data_url(icon));
    EXPECT_EQ(first.platforms.at(1), data_url(shot));
    EXPECT_EQ(first.price.display, data_url(shot));
    const auto& second = read->data.items.at(1);
    EXPECT_EQ(second.title, "http");
    EXPECT_EQ(second.capsuleUrl, "https://img.test/missing.png");
    EXPECT_EQ(second.releasedAt, "https:");

    // The answer's text with the images written once into it is the record's, to the byte.
    const std::string text = answer_directly<StorePage>("public/games");
    EXPECT_EQ(text, record_answer<StorePage>("public/games"));
    EXPECT_EQ(text_answer<StorePage>("public/games"), text);
}

// An answer of many MiB (its memory asked for in huge pages) comes out the same too.
TEST_F(SavedPages, ALargeAnswerIsTheSameToo) {
    const std::string large = png('l', 3 * 1024 * 1024 + 5);
    ASSERT_TRUE(images::store(images, "https://img.test/large.png", large));
    std::string items;
    for (int i = 0; i < 4; ++i) {
        items += (i > 0 ? ",{" : "{") + std::string(game_fields) +
                 R"(,"title":"t","capsuleUrl":"https://img.test/large.png",)"
                 R"("iconUrl":"https://img.test/icon.png"})";
    }
    ASSERT_TRUE(write(cache, "public/large", *json::parse(R"({"items":[)" + items + "]}"),
                      "2026-01-01T00:00:00.000Z"));
    const std::string text = answer_directly<StorePage>("public/large");
    EXPECT_GT(text.size(), 16u * 1024 * 1024);
    EXPECT_EQ(text, record_answer<StorePage>("public/large"));
}

// Where reading straight from the text could answer otherwise, it declines and the value
// decides: a repeated key (the last one counts), bytes that are not UTF-8 in a skipped value
// (not saved), a `cachedAt` that names an image (kept as it is).
TEST_F(SavedPages, TheValueDecidesWhereTheTextWayCouldDiffer) {
    const std::string game =
        "{" + std::string(game_fields) + R"(,"capsuleUrl":"https://img.test/capsule.png","title":)";
    save("public/repeated",
         R"({"cachedAt":"t","data":{"items":[)" + game + R"("first","title":"second"}]}})");
    save("public/not-utf8", R"({"cachedAt":"t","data":{"items":[)" + game +
                                R"("t","skipped":")"
                                "\xff"
                                R"("}]}})");
    save("public/stamp", R"({"cachedAt":"https://img.test/shot.png","data":{"items":[]}})");

    // A text naming an image that the record turns into another (an open enumeration's
    // unknown value becomes "other"): the images put back would not match the ones read.
    save("public/enum",
         R"({"cachedAt":"t","data":{"items":[{"id":"x","slug":"x","title":"x",)"
         R"("short":"x","platforms":[],"price":{"model":"https://img.test/shot.png",)"
         R"("display":"https://img.test/shot.png"}}]}})");

    for (const char* name : {"public/repeated", "public/not-utf8", "public/stamp"}) {
        EXPECT_EQ(directly<StorePage>(name), "nothing") << name;
        EXPECT_EQ(written(read_page<StorePage>(cache, name, images)),
                  through_value<StorePage>(name))
            << name;
    }
    for (const char* name : {"public/repeated", "public/not-utf8", "public/stamp", "public/enum"}) {
        EXPECT_EQ(answer_directly<StorePage>(name), "nothing") << name;
        EXPECT_EQ(text_answer<StorePage>(name), record_answer<StorePage>(name)) << name;
    }
    EXPECT_NE(text_answer<StorePage>("public/enum"), "nothing");
    const auto repeated = read_page<StorePage>(cache, "public/repeated", images);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->data.items.at(0).title, "second");
    EXPECT_EQ(repeated->data.items.at(0).capsuleUrl, data_url(capsule));
    EXPECT_FALSE(read_page<StorePage>(cache, "public/not-utf8", images));
    EXPECT_EQ(read_page<StorePage>(cache, "public/stamp", images)->cachedAt,
              "https://img.test/shot.png");
}

TEST_F(SavedPages, MissingDamagedOrOtherPagesAreNotSaved) {
    save("public/damaged", R"({"cachedAt":"t","data":{"items":[)");
    save("public/other", R"({"cachedAt":"t","data":{"id":"x"}})");
    for (const char* name : {"public/absent", "public/damaged", "public/other"}) {
        EXPECT_FALSE(read_page<StorePage>(cache, name, images)) << name;
        EXPECT_FALSE(read_answer_text<StorePage>(cache, name, images, answer<StorePage>)) << name;
    }
}

// An image replaced or evicted between the writing and the building of the answer: no answer
// from this way (the caller reads the page again the other way).
TEST_F(SavedPages, AnImageChangedMeanwhileGivesNoAnswer) {
    for (const bool evicted : {false, true}) {
        images::AnswerInliner inliner(images);
        std::string text = "[";
        ASSERT_TRUE(inliner.write_string(text, "https://img.test/capsule.png"));
        text += "]";
        EXPECT_EQ(inliner.image_texts(), 1u);
        if (evicted) {
            std::filesystem::remove(images::file_of(images, "https://img.test/capsule.png"));
        } else {
            ASSERT_TRUE(images::store(images, "https://img.test/capsule.png", png('n', 77)));
        }
        EXPECT_FALSE(inliner.finish(text)) << evicted;
    }
    images::AnswerInliner inliner(images);
    std::string text = "[";
    ASSERT_TRUE(inliner.write_string(text, "https://img.test/icon.png"));
    text += "]";
    EXPECT_EQ(inliner.finish(text), "[\"" + data_url(icon) + "\"]");
}

}  // namespace
}  // namespace offline::cache
