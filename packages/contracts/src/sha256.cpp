// Streaming SHA-256 over OpenSSL's EVP interface.
#include "contracts/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "contracts/encoding.h"

namespace encoding {

// Defined here so that the OpenSSL types stay in this source file; the deleter frees the context
// with its owner.
struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // The null test comes first, so the init call never gets a null context.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();  // OpenSSL fails here only when it cannot allocate
    }
}
// These are defaulted here because destroying the unique_ptr needs the complete Context type.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::add(std::string_view piece) {
    EVP_DigestUpdate(context_->ctx.get(), piece.data(), piece.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length);
    // Starts a new digest, so the same object can take the next message after finishing one.
    EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr);
    return digest;
}

std::string Sha256::finish_hex() {
    return hex_lower(finish());
}

}  // namespace encoding
