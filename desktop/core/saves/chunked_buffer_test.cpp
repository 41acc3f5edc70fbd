#include "chunked_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace saves::detail {
namespace {

// One-page blocks, so a few kilobytes already cross several of them.
TEST(ChunkedBuffer, KeepsBytesAcrossBlocksAndOverwritesAcrossABoundary) {
    ChunkedBuffer buffer(1);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        ASSERT_TRUE(buffer.append(piece).has_value());
        expected += piece;
    }
    ASSERT_GT(expected.size(), 3 * 4096u);
    // A patch that starts in one block and ends in the next.
    const std::size_t at = 4096 - 2;
    buffer.overwrite(at, "ABCD");
    expected.replace(at, 4, "ABCD");
    EXPECT_EQ(buffer.size(), expected.size());

    EXPECT_EQ(buffer.take(), expected);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.take(), "");
}

TEST(ChunkedBuffer, ExactlyFullBlocksAndMovesKeepTheContent) {
    ChunkedBuffer buffer(1);
    const std::string block(4096, 'x');
    ASSERT_TRUE(buffer.append(block).has_value());
    ASSERT_TRUE(buffer.append(block).has_value());
    ChunkedBuffer moved = std::move(buffer);
    ASSERT_TRUE(moved.append("y").has_value());
    EXPECT_EQ(moved.take(), block + block + "y");
}

}  // namespace
}  // namespace saves::detail
