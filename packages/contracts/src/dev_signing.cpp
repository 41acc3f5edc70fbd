// dev_signing: Ed25519 signing through OpenSSL with a key read from a PEM file.
#include "contracts/dev_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "tovrin/build_config.h"

namespace contracts::dev {

// Loads an Ed25519 private key and wraps payloads in envelopes signed with it. load checks the
// key's type before it builds a SigningKey, envelope calls sign for the signature, and
// dev_key_path names the file that belongs to a purpose. The OpenSSL key has a single owner and is
// freed with it, so a moved-from SigningKey must not be asked to sign.
struct SigningKey::Key {
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> pkey;
};

SigningKey::SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, std::string> SigningKey::load(const std::filesystem::path& pem) {
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(pem.c_str(), "rb"));
    if (!file) {
        return std::unexpected("could not open the key file " + pem.string());
    }
    auto key = std::make_unique<Key>();
    key->pkey.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    // Text that is not PEM, a wrong passphrase and a key of another type, such as RSA, all end in
    // this one error.
    if (!key->pkey || EVP_PKEY_get_id(key->pkey.get()) != EVP_PKEY_ED25519) {
        return std::unexpected("the key file " + pem.string() + " holds no Ed25519 private key");
    }
    return SigningKey(std::move(key));
}

std::vector<std::uint8_t> SigningKey::sign(std::span<const std::uint8_t> message) const {
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(64);
    // Goes in as the room in the buffer and comes back as the bytes written; an Ed25519 signature
    // takes exactly 64.
    std::size_t length = signature.size();
    // Ed25519 hashes the message itself, so the digest stays null and the whole message goes in
    // with one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        return {};
    }
    signature.resize(length);
    return signature;
}

Envelope SigningKey::envelope(std::string_view kid, std::string_view purpose,
                              std::string_view payload) const {
    // The signature covers the purpose and these raw bytes, not their base64url text; the kid is
    // not passed into the signed message.
    const auto bytes = encoding::as_bytes(payload);
    return Envelope{{1},
                    std::string(kid),
                    std::string(purpose),
                    encoding::encode_base64url(bytes),
                    encoding::encode_base64url(sign(envelope_signing_message(purpose, bytes)))};
}

std::filesystem::path dev_key_path(EnvelopePurpose purpose) {
    return std::filesystem::path(tovrin::build_config::dev_key_dir) /
           (std::string(purpose_text(purpose)) + ".pem");
}

}  // namespace contracts::dev
