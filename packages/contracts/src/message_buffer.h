// MessageBuffer: memory of its own for a signed message being verified. A build manifest's
// message runs to tens of megabytes, and touching that much fresh memory for the first time
// costs a page fault per 4 KiB page, more than decoding and hashing the bytes. A large buffer
// is therefore mapped on its own and asks for transparent huge pages (2 MiB a fault), which
// the system grants or not; either way the buffer works the same.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace contracts {

class MessageBuffer {
  public:
    // `size` bytes of unspecified content.
    explicit MessageBuffer(std::size_t size);

    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  private:
    struct Unmap {
        std::size_t length;
        void operator()(void* address) const { munmap(address, length); }
    };
    std::unique_ptr<void, Unmap> mapping_{nullptr, Unmap{0}};
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace contracts
