// Streaming SHA-256: the digest of bytes that pass piece by piece (chunks as they download,
// files as they are assembled, launcher packages as they are copied), without holding them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace encoding {

class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void add(std::string_view piece);
    // The digest of everything added since the start; the hasher starts over afterwards.
    std::array<std::uint8_t, 32> finish();
    // The same as 64 lower-case hexadecimal digits.
    std::string finish_hex();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace encoding
