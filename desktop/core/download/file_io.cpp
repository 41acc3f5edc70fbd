// Owned descriptors, streaming SHA-256 over OpenSSL's EVP interface, and whole reads and writes.
#include "download/file_io.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "contracts/encoding.h"
#include "files/fsutil.h"

namespace download {

struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();  // OpenSSL fails here only when it cannot allocate
    }
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::add(std::string_view piece) {
    EVP_DigestUpdate(context_->ctx.get(), piece.data(), piece.size());
}

std::string Sha256::finish_hex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length);
    EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr);
    return encoding::hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.add(bytes);
    return hasher.finish_hex();
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(make_error_code(fsutil::FileErrc::write_zero));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> read_exact_at(int fd, std::string& out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    return {};
}

}  // namespace download
