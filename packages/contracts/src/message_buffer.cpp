// MessageBuffer: a large buffer mapped on a huge-page boundary with huge pages asked for, a
// small one from the heap.
#include "message_buffer.h"

namespace contracts {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

MessageBuffer::MessageBuffer(std::size_t size) : size_(size) {
    if (size >= huge_page) {
        // One huge page more than needed, so that the bytes can start on a huge-page boundary.
        const std::size_t length = size + huge_page;
        void* address =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (address != MAP_FAILED) {
            mapping_ = std::unique_ptr<void, Unmap>(address, Unmap{length});
            const auto start = reinterpret_cast<std::uintptr_t>(address);
            data_ = reinterpret_cast<std::uint8_t*>((start + huge_page - 1) & ~(huge_page - 1));
            // Refused where the system has no transparent huge pages; the buffer works anyway.
            (void)madvise(data_, size, MADV_HUGEPAGE);
            return;
        }
    }
    heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    data_ = heap_.get();
}

}  // namespace contracts
