// Streaming SHA-256 for update packages, which are hashed piece by piece as they pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace update {

class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void add(std::string_view piece);
    // The digest of everything added; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal text of digest bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace update
