/*
 * Exercises the offline image store against real files in a temporary folder: which bytes are
 * accepted as images, which URLs a page yields, which files are evicted when the budget is full,
 * and how cached images are written into a page. The tests work on disk state: store() writes a
 * file, file_of() tells where it lies, and later calls judge that file by its bytes and its
 * modification time. Eviction tests therefore backdate files between stores instead of waiting.
 * Each test that needs files has its own TempDir, so no state passes between them.
 */
#include "offline/images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "contracts/encoding.h"
#include "json/json.h"
#include "testing/temp_dir.h"

namespace offline::images {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using core::testing::write_file;

const std::string png_head("\x89PNG\r\n\x1a\n", 8);

// A PNG-looking image of `size` bytes.
std::string png(std::size_t size, char fill = 'p') {
    // The signature is kept even when a smaller size is asked for: png(4) still has 8 bytes, and
    // png(9) is the signature plus one fill byte.
    std::string bytes = png_head;
    bytes.resize(std::max(size, png_head.size()), fill);
    return bytes;
}

// The file must already exist, since last_write_time throws on a missing path; call this after the
// store. A later store or serving of the same URL can make the file new again.
void set_age(const ImageStore& store, std::string_view url, int minutes_ago) {
    fs::last_write_time(file_of(store, url),
                        fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

TEST(ImageSniff, FiveRasterTypesByTheirFirstBytes) {
    // Several accepted inputs are paired with one that is a byte short or differs by a character.
    // The AVIF prefixes need the explicit length 4, as a plain literal would end at its first zero
    // byte, and "ftyp" is appended separately because its "f" would be read as another hex digit
    // of \x1c.
    const struct {
        std::string bytes;
        std::optional<std::string_view> type;
    } cases[] = {
        {png_head, "image/png"},
        {png_head.substr(0, 7), std::nullopt},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"\xFF\xD8", std::nullopt},
        {"GIF87a", "image/gif"},
        {"GIF89a...", "image/gif"},
        {"GIF88a", std::nullopt},
        {"RIFF\1\2\3\4WEBP", "image/webp"},
        {"RIFF\1\2\3\4WEB", std::nullopt},
        {std::string("\0\0\0\x1c", 4) + "ftypavif", "image/avif"},
        {std::string("\0\0\0\x1c", 4) + "ftypavis", "image/avif"},
        {std::string("\0\0\0\x1c", 4) + "ftypheic", std::nullopt},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        {"<!doctype html><html>", std::nullopt},
        {"BM\0\0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniff(c.bytes), c.type) << c.bytes;
    }
}

TEST(ImageUrls, CollectedFromCapsulesIconsAndNonTrailerMedia) {
    // The expected lists are sorted and free of duplicates: the first page names "s" before "k"
    // and yields k, s. A media entry without a kind counts, while URLs nested deeper inside a
    // media entry do not, nor does a media value that is no array.
    const struct {
        std::string page;
        std::vector<std::string> urls;
    } cases[] = {
        {R"({"media":[{"kind":"screenshot","url":"s"},{"kind":"trailer","url":"t"},{"url":"k"}]})",
         {"k", "s"}},
        {R"({"items":[{"capsuleUrl":"c"},{"capsuleUrl":"c","iconUrl":"i"}]})", {"c", "i"}},
        {R"({"media":[{"url":"m","extra":{"url":"nested","capsuleUrl":"x"}}, "text", 5]})", {"m"}},
        {R"({"capsuleUrl":null,"iconUrl":5,"media":{"url":"no"}})", {}},
        {R"({"a":{"b":[{"iconUrl":"deep"}]},"capsuleUrl":"any text"})", {"any text", "deep"}},
        {R"(["x", 1, null])", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect_urls(*json::parse(c.page)), c.urls) << c.page;
    }
}

TEST(ImageStoreFiles, StoresSniffedImagesWithinTheLimitOnly) {
    TempDir dir;
    // The budget has to hold a whole image of max_image_bytes, or the first store would fail for
    // lack of room and say nothing about the limit per image.
    const ImageStore images{dir / "images", 100ull * 1024 * 1024};
    EXPECT_TRUE(store(images, "https://x/exact", png(max_image_bytes)));
    EXPECT_FALSE(store(images, "https://x/over", png(max_image_bytes + 1)));
    EXPECT_FALSE(store(images, "https://x/svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
    EXPECT_FALSE(store(images, "https://x/html", "<!doctype html><title>Not found</title>"));
    EXPECT_TRUE(is_cached(images, "https://x/exact"));
    EXPECT_FALSE(is_cached(images, "https://x/over"));
    EXPECT_FALSE(is_cached(images, "https://x/svg"));
    // The file name is the SHA-256 of the URL in hex, so slashes and other characters of a URL
    // never reach the path.
    EXPECT_EQ(file_of(images, "u").filename().string(),
              encoding::sha256_hex(encoding::as_bytes("u")));

    // A budget of zero refuses even a 16-byte image, and no file is left behind.
    const ImageStore none{dir / "none", 0};
    EXPECT_FALSE(store(none, "https://x/a", png(16)));
    EXPECT_FALSE(fs::exists(dir / "none" / file_of(none, "https://x/a").filename()));
}

TEST(ImageStoreFiles, EvictsTheOldestAndAServedImageCountsAsNew) {
    TempDir dir;
    const ImageStore images{dir / "images", 1024 * 1024};
    // Two images take 800 KiB of the 1024 KiB budget and a third would make 1200, so from the
    // third store on each new image pushes out exactly one.
    const std::size_t size = 400 * 1024;
    ASSERT_TRUE(store(images, "https://x/1", png(size)));
    set_age(images, "https://x/1", 30);
    ASSERT_TRUE(store(images, "https://x/2", png(size)));
    set_age(images, "https://x/2", 20);
    ASSERT_TRUE(store(images, "https://x/3", png(size)));
    EXPECT_FALSE(is_cached(images, "https://x/1"));
    EXPECT_TRUE(is_cached(images, "https://x/2"));
    EXPECT_TRUE(is_cached(images, "https://x/3"));

    // Serving the page with image 2 renews it, so image 3 is older now and goes next.
    set_age(images, "https://x/3", 10);
    json::Value page = *json::parse(R"({"capsuleUrl":"https://x/2"})");
    // Only the effect on the file's time matters here; the changed page is not looked at.
    inline_cached(page, images);
    ASSERT_TRUE(store(images, "https://x/4", png(size)));
    EXPECT_TRUE(is_cached(images, "https://x/2"));
    EXPECT_FALSE(is_cached(images, "https://x/3"));
    EXPECT_TRUE(is_cached(images, "https://x/4"));

    // An image larger than the whole budget is refused.
    EXPECT_FALSE(store(images, "https://x/big", png(images.budget + 1)));
}

// A store remembers its folder between stores; files that someone else adds or deletes
// meanwhile still count, since the folder is listed again once it changed.
TEST(ImageStoreFiles, ChangesByOthersAreSeen) {
    TempDir dir;
    const ImageStore images{dir / "images", 1024 * 1024};
    const ImageStore other{images.folder, images.budget};  // another store: its own memory
    const std::size_t size = 400 * 1024;
    ASSERT_TRUE(store(images, "https://x/1", png(size)));
    set_age(images, "https://x/1", 30);
    ASSERT_TRUE(store(other, "https://x/2", png(size)));
    set_age(images, "https://x/2", 20);
    // The first store wrote only image 1 itself. It must also count image 2, written through the
    // other store, to find 800 KiB in use and evict image 1, the older one.
    ASSERT_TRUE(store(images, "https://x/3", png(size)));
    EXPECT_FALSE(is_cached(images, "https://x/1"));
    EXPECT_TRUE(is_cached(images, "https://x/2"));

    fs::remove(file_of(images, "https://x/2"));
    ASSERT_TRUE(store(images, "https://x/4", png(size)));
    EXPECT_TRUE(is_cached(images, "https://x/3"));  // two files fit: nothing evicted
    EXPECT_TRUE(is_cached(images, "https://x/4"));
}

// Files with equal times go in the order the folder lists them, not in the order of their names.
TEST(ImageStoreFiles, EqualTimesAreEvictedInListingOrder) {
    TempDir dir;
    const std::size_t size = 1000;
    const ImageStore images{dir / "images", 8 * size};
    // The files are written directly rather than through store(), so the folder has to be made
    // first.
    fs::create_directories(images.folder);
    for (int i = 0; i < 8; ++i) {
        write_file(file_of(images, "https://x/" + std::to_string(i)), png(size));
    }
    // Taken once, so that all eight files get the identical time.
    const auto same_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<std::string> listed;
    // Records the order before the store runs; no file is added or removed in between, so the
    // store's own listing should give the same one.
    for (const auto& entry : fs::directory_iterator(images.folder)) {
        fs::last_write_time(entry.path(), same_time);
        listed.push_back(entry.path().filename().string());
    }

    // Half the budget more: the four listed first make room.
    ASSERT_TRUE(store(ImageStore{images.folder, images.budget}, "https://x/new", png(4 * size)));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(images.folder)) {
        left.push_back(entry.path().filename().string());
    }
    // The new file may appear anywhere in the listing, so both sides are sorted and only the set
    // of names is compared. With 8000 bytes present and 4000 coming, four of the eight old files
    // remain beside the new one.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected(listed.begin() + 4, listed.end());
    expected.push_back(file_of(images, "https://x/new").filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST(ImageInlining, CachedImagesBecomeDataUrlsAndTheRestStays) {
    TempDir dir;
    const ImageStore images{dir / "images", 1024 * 1024};
    // The fill byte is outside ASCII and 40 is no multiple of three, so the encoding is tried on
    // high bytes and on an incomplete last group.
    const std::string bytes = png(40, '\xee');
    ASSERT_TRUE(store(images, "https://x/a.png", bytes));
    ASSERT_TRUE(store(images, "http", png(9)));
    fs::create_directories(images.folder);
    write_file(file_of(images, "https://x/svg"), "<svg/>");  // put there by hand: not served
    // Cached just like "http", yet left alone in the page below: a string of three characters is
    // not replaced, one of four is.
    ASSERT_TRUE(store(images, "htt", png(9)));

    json::Value page = *json::parse(
        R"({"games":[{"capsuleUrl":"https://x/a.png","title":"https://x/a.png"}],)"
        R"("other":"https://x/missing","svg":"https://x/svg","four":"http","three":"htt"})");
    inline_cached(page, images);
    const std::string expected =
        "data:image/png;base64," + encoding::encode_canonical_base64(encoding::as_bytes(bytes));
    const auto& game = page.find("games")->as_array()[0];
    EXPECT_EQ(game.find("capsuleUrl")->as_string(), expected);
    EXPECT_EQ(game.find("title")->as_string(), expected);  // any key, not only image keys
    EXPECT_EQ(page.find("other")->as_string(), "https://x/missing");
    EXPECT_EQ(page.find("svg")->as_string(), "https://x/svg");
    EXPECT_TRUE(page.find("four")->as_string().starts_with("data:image/png;base64,"));
    EXPECT_EQ(page.find("three")->as_string(), "htt");

    // The data: URL carries the file's bytes exactly.
    const auto data_url = lookup(images, "https://x/a.png");
    ASSERT_TRUE(data_url);
    // The first comma ends the "data:image/png;base64" prefix, which contains none itself.
    const auto comma = data_url->find(',');
    EXPECT_EQ(encoding::decode_canonical_base64(data_url->substr(comma + 1)),
              encoding::Bytes(bytes.begin(), bytes.end()));
}

TEST(ImageInlining, ALinkInTheFolderIsNeverFollowed) {
    TempDir dir;
    const ImageStore images{dir / "images", 1024 * 1024};
    fs::create_directories(images.folder);
    // A valid image outside the store's folder, so the refusal below must come from the link and
    // not from the bytes it leads to.
    write_file(dir / "secret.png", png(32));
    fs::create_symlink(dir / "secret.png", file_of(images, "https://x/link"));
    EXPECT_FALSE(is_cached(images, "https://x/link"));
    EXPECT_FALSE(lookup(images, "https://x/link"));
}

}  // namespace
}  // namespace offline::images
