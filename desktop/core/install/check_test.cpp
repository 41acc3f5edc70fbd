// The parallel check of installed files: chunks larger than one read, damage in any part of a
// chunk, files missing or of the wrong size.
#include "install/check.h"

#include <gtest/gtest.h>

#include "contracts/encoding.h"
#include "install/state.h"
#include "install_testing/fixture.h"
#include "testing/temp_dir.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using fixture::content_of;

// A file of `content` cut into chunks of the given sizes, each with its real digest.
manifest::ManifestFile file_of(std::string path, const std::string& content,
                               const std::vector<std::uint64_t>& sizes) {
    manifest::ManifestFile f;
    f.path = std::move(path);
    f.size = {content.size()};
    f.sha256 = encoding::sha256_hex(encoding::as_bytes(content));
    std::uint64_t offset = 0;
    for (std::uint64_t size : sizes) {
        f.chunks.push_back({encoding::sha256_hex(encoding::as_bytes(content.substr(offset, size))),
                            {offset},
                            {size}});
        offset += size;
    }
    return f;
}

TEST(CheckFiles, FindsDamageAnywhereInAChunkLargerThanOneRead) {
    // A chunk of several reads, one that ends inside a read, and a small one.
    const std::vector<std::uint64_t> sizes{900 << 10, 300 << 10, 1000};
    const std::string content = content_of(1, (900 << 10) + (300 << 10) + 1000);
    struct Case {
        const char* name;
        std::ptrdiff_t flip;  // byte changed on disk, -1 for none
        std::size_t cut;      // bytes removed from the end
        std::vector<bool> ok;
        bool present;
    };
    const std::vector<Case> cases{
        {"intact", -1, 0, {true, true, true}, true},
        {"first read of the large chunk", 10, 0, {false, true, true}, true},
        {"last read of the large chunk", (900 << 10) - 1, 0, {false, true, true}, true},
        {"middle chunk", (900 << 10) + (280 << 10), 0, {true, false, true}, true},
        {"last chunk", (1200 << 10) + 999, 0, {true, true, false}, true},
        {"shorter file", -1, 1, {false, false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        std::string bytes = content.substr(0, content.size() - c.cut);
        if (c.flip >= 0) {
            bytes[static_cast<std::size_t>(c.flip)] ^= 0x01;
        }
        fixture::put_file(temp / "game" / "data" / "big.pak", bytes);
        fixture::put_file(temp / "game" / "small.txt", "hello");
        const std::vector<manifest::ManifestFile> files{file_of("data/big.pak", content, sizes),
                                                        file_of("small.txt", "hello", {5}),
                                                        file_of("missing.txt", "gone", {4})};
        auto opened = open_game(temp / "game", true);
        ASSERT_TRUE(opened) << opened.error().message();
        const download::JobControl control;
        auto checked = check_files(opened->game, files, control, {3, {}});
        ASSERT_TRUE(checked) << checked.error().message();
        ASSERT_EQ(checked->size(), 3u);
        EXPECT_EQ((*checked)[0].present, c.present);
        EXPECT_EQ((*checked)[0].chunk_ok, c.ok);
        EXPECT_TRUE((*checked)[1].right());
        EXPECT_FALSE((*checked)[2].present);
        EXPECT_FALSE((*checked)[2].right());
    }
}

}  // namespace
}  // namespace install
