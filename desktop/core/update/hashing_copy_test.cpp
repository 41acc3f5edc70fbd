// The hashing copy, whose hash runs on a second thread beside the reads and writes.
#include "hashing_copy.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "contracts/sha256.h"
#include "files/unique_fd.h"
#include "testing/temp_dir.h"

namespace update {
namespace {

using core::testing::TempDir;
using core::testing::write_file;

// Bytes that differ from piece to piece, so a piece hashed or written twice or out of order
// shows in the digest or the copy. Made eight at a time: the thread checker slows every store.
std::string varied_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t at = 0; at < size; at += sizeof state) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + at, &state, std::min(sizeof state, size - at));
    }
    return bytes;
}

std::array<std::uint8_t, 32> digest_of(std::string_view bytes) {
    encoding::Sha256 sha;
    sha.add(bytes);
    return sha.finish();
}

// The file's bytes in one read: a copy of many MiB read byte by byte is slow under the
// thread checker.
std::string file_bytes(const std::filesystem::path& path) {
    std::string bytes(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

fsutil::UniqueFd open_file(const std::filesystem::path& path, int flags) {
    return fsutil::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// A target open for reading too is copied by the kernel and read back by the hasher; one
// open only for writing takes the piece-by-piece copy.
constexpr int target_modes[] = {O_RDWR, O_WRONLY};

TEST(ConcurrencyHashingCopyTest, CopiesAndHashesEveryByte) {
    TempDir temp;
    // Sizes around the 64 KiB pieces and the 8 MiB steps of the copy.
    const std::size_t sizes[] = {0, 1, (64u << 10) + 1, (8u << 20) - 1, 8u << 20, (17u << 20) + 77};
    const std::string all = varied_bytes(sizes[std::size(sizes) - 1]);
    for (const std::size_t size : sizes) {
        const std::string_view bytes(all.data(), size);
        write_file(temp / "package", bytes);
        const auto digest = digest_of(bytes);
        for (const int mode : target_modes) {
            const auto source = open_file(temp / "package", O_RDONLY);
            const auto target = open_file(temp / "copy", mode | O_CREAT | O_TRUNC);
            const auto copied = hash_and_copy(source.get(), target.get(), size);
            ASSERT_TRUE(copied.has_value()) << size;
            EXPECT_EQ(copied->size, size);
            EXPECT_EQ(copied->sha256, digest) << size << " " << mode;
            EXPECT_TRUE(file_bytes(temp / "copy") == bytes) << size << " " << mode;
        }
        // Without a target the bytes are only hashed.
        const auto source = open_file(temp / "package", O_RDONLY);
        const auto hashed = hash_and_copy(source.get(), -1, size);
        ASSERT_TRUE(hashed.has_value()) << size;
        EXPECT_EQ(hashed->sha256, digest) << size;
    }
}

TEST(ConcurrencyHashingCopyTest, StopsOnceTheLimitIsCrossed) {
    TempDir temp;
    const std::string bytes = varied_bytes((20u << 20) + 5);
    write_file(temp / "package", bytes);
    for (const int mode : target_modes) {
        const auto source = open_file(temp / "package", O_RDONLY);
        const auto target = open_file(temp / "copy", mode | O_CREAT | O_TRUNC);
        const std::uint64_t limit = (8u << 20) + 3;
        const auto copied = hash_and_copy(source.get(), target.get(), limit);
        ASSERT_TRUE(copied.has_value());
        EXPECT_GT(copied->size, limit);
        // At most one byte past the limit lands in the copy, which the caller removes.
        EXPECT_LE(std::filesystem::file_size(temp / "copy"), limit + 1) << mode;
    }
}

TEST(ConcurrencyHashingCopyTest, AReadOrWriteFailureIsAnError) {
    TempDir temp;
    write_file(temp / "package", varied_bytes(3u << 20));
    const auto folder = open_file(temp.path(), O_RDONLY | O_DIRECTORY);
    const auto read_failed = hash_and_copy(folder.get(), -1, 1u << 30);
    ASSERT_FALSE(read_failed.has_value());
    EXPECT_EQ(read_failed.error(), std::errc::is_a_directory);

    const auto source = open_file(temp / "package", O_RDONLY);
    const auto read_only = open_file(temp / "package", O_RDONLY);
    const auto write_failed = hash_and_copy(source.get(), read_only.get(), 1u << 30);
    ASSERT_FALSE(write_failed.has_value());
    EXPECT_EQ(write_failed.error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace update
