// Blocks of anonymous pages: unlike heap blocks, which the allocator may keep in its free
// lists, a block unmapped after its copy leaves the process at once.
#include "chunked_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace saves::detail {
namespace {

std::size_t whole_pages(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return std::max(page, (bytes + page - 1) / page * page);
}

}  // namespace

ChunkedBuffer::ChunkedBuffer(std::size_t block_size) : block_size_(whole_pages(block_size)) {}

ChunkedBuffer::~ChunkedBuffer() {
    release_blocks();
}

ChunkedBuffer::ChunkedBuffer(ChunkedBuffer&& other) noexcept
    : block_size_(other.block_size_),
      blocks_(std::exchange(other.blocks_, {})),
      size_(std::exchange(other.size_, 0)) {}

ChunkedBuffer& ChunkedBuffer::operator=(ChunkedBuffer&& other) noexcept {
    if (this != &other) {
        release_blocks();
        block_size_ = other.block_size_;
        blocks_ = std::exchange(other.blocks_, {});
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ChunkedBuffer::release_blocks() {
    for (char* block : blocks_) {
        ::munmap(block, block_size_);
    }
    blocks_.clear();
    size_ = 0;
}

std::expected<void, std::string> ChunkedBuffer::append(std::string_view bytes) {
    while (!bytes.empty()) {
        if (size_ == blocks_.size() * block_size_) {
            blocks_.reserve(blocks_.size() + 1);  // so the push below cannot throw
            void* block = ::mmap(nullptr, block_size_, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) {
                return std::unexpected("there is not enough memory for the archive");
            }
            blocks_.push_back(static_cast<char*>(block));
        }
        const std::size_t used = size_ % block_size_;
        const std::size_t n = std::min(bytes.size(), block_size_ - used);
        std::memcpy(blocks_[size_ / block_size_] + used, bytes.data(), n);
        size_ += n;
        bytes.remove_prefix(n);
    }
    return {};
}

void ChunkedBuffer::overwrite(std::size_t at, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t offset = at % block_size_;
        const std::size_t n = std::min(bytes.size(), block_size_ - offset);
        std::memcpy(blocks_[at / block_size_] + offset, bytes.data(), n);
        at += n;
        bytes.remove_prefix(n);
    }
}

std::string ChunkedBuffer::take() {
    std::string out;
    const std::size_t total = size_;
    // Not zero-filled first: the string's pages are touched only as each block is copied in,
    // and each block is unmapped right after, so the two never add up to twice the content.
    // The size is taken from `total`, not from the callback's argument: g++ 12 passes the
    // grown capacity there for some small sizes.
    out.resize_and_overwrite(total, [this, total](char* data, std::size_t) {
        std::size_t done = 0;
        for (char*& block : blocks_) {
            const std::size_t part = std::min(block_size_, total - done);
            std::memcpy(data + done, block, part);
            ::munmap(block, block_size_);
            block = nullptr;
            done += part;
        }
        return total;
    });
    blocks_.clear();
    size_ = 0;
    return out;
}

}  // namespace saves::detail
