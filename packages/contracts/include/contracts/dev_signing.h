// dev_signing: signs envelopes with a development private key (PKCS#8 PEM). For tests,
// tools and benchmarks only; the launcher itself never signs anything.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "contracts/envelope.h"

namespace contracts::dev {

class SigningKey {
  public:
    // Reads an Ed25519 private key from a PEM file; the error is a sentence.
    static std::expected<SigningKey, std::string> load(const std::filesystem::path& pem);
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    // The 64-byte Ed25519 signature of the message.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;
    // An envelope of version 1 over the payload bytes.
    Envelope envelope(std::string_view kid, std::string_view purpose,
                      std::string_view payload) const;

  private:
    struct Key;
    explicit SigningKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
};

// The development key of this build for a purpose: dev-keys/build-manifest.pem or
// dev-keys/launcher-update.pem in the build folder.
std::filesystem::path dev_key_path(EnvelopePurpose purpose);

}  // namespace contracts::dev
