// Private to the saves module: a byte buffer that grows in blocks of pages taken straight from
// the kernel, so it never copies what it holds while it grows, and hands its bytes over as one
// string while giving each block back as soon as it is copied. A string that doubles as it
// grows holds the old and the new block at once (about twice the content); this buffer's peak
// is the content plus one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace saves::detail {

class ChunkedBuffer {
  public:
    static constexpr std::size_t default_block_size = std::size_t{1} << 20;

    // `block_size` is rounded up to whole pages.
    explicit ChunkedBuffer(std::size_t block_size = default_block_size);
    ~ChunkedBuffer();
    ChunkedBuffer(ChunkedBuffer&& other) noexcept;
    ChunkedBuffer& operator=(ChunkedBuffer&& other) noexcept;
    ChunkedBuffer(const ChunkedBuffer&) = delete;
    ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

    // Fails only when the system has no memory left for another block.
    std::expected<void, std::string> append(std::string_view bytes);
    // Overwrites bytes already appended; `at + bytes.size()` must not pass `size()`.
    void overwrite(std::size_t at, std::string_view bytes);

    std::size_t size() const { return size_; }

    // The content as one string; the buffer is empty afterwards.
    std::string take();

  private:
    void release_blocks();

    std::size_t block_size_;
    std::vector<char*> blocks_;
    std::size_t size_ = 0;
};

}  // namespace saves::detail
