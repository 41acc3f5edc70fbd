// Fuzzes everything past an envelope's signature: each input is the payload of an envelope
// signed here with a key made for this run and trusted for build manifests, so every input
// reaches the payload and manifest checks. Opening the record and its object form must agree,
// and a correctly signed envelope is never refused for its signature.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "contracts/dev_signing.h"
#include "contracts/envelope.h"

namespace {

constexpr std::string_view kid = "fuzz-1";

struct Signer {
    contracts::dev::SigningKey key;
    contracts::TrustedKeys trusted;
};

[[noreturn]] void fail() {
    __builtin_trap();
}

// A fresh Ed25519 key, handed to the development signer through an in-memory file.
Signer make_signer() {
    struct PkeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct FileClose {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::array<std::uint8_t, 32> public_bytes{};
    std::size_t public_size = public_bytes.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_bytes.data(), &public_size) != 1) {
        fail();
    }
    const int fd = ::memfd_create("fuzz-signing-key", 0);
    const std::unique_ptr<std::FILE, FileClose> pem(fd < 0 ? nullptr : ::fdopen(fd, "w"));
    if (!pem ||
        PEM_write_PrivateKey(pem.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        std::fflush(pem.get()) != 0) {
        fail();
    }
    auto key = contracts::dev::SigningKey::load("/proc/self/fd/" + std::to_string(fd));
    const auto trusted_key =
        contracts::parse_public_key(encoding::encode_canonical_base64(public_bytes));
    if (!key || !trusted_key) {
        fail();
    }
    return Signer{std::move(*key), {{std::string(kid), *trusted_key}}};
}

bool refused_for_signature(const contracts::DocumentError& error) {
    const auto* envelope = error.get_if<contracts::DocumentError::Envelope>();
    return envelope != nullptr && !envelope->error.is<contracts::EnvelopeError::BadPayload>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer = make_signer();
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const contracts::Envelope envelope = signer.key.envelope(
        kid, contracts::purpose_text(contracts::EnvelopePurpose::BuildManifest), payload);

    const auto from_record = contracts::open_build_manifest(signer.trusted, envelope);
    const auto from_value = contracts::open_build_manifest(signer.trusted, envelope.to_value());
    if (from_record.has_value() != from_value.has_value()) {
        fail();
    }
    if (from_record) {
        if (!(*from_record == *from_value)) {
            fail();
        }
    } else if (refused_for_signature(from_record.error()) ||
               from_record.error().message() != from_value.error().message()) {
        fail();
    }
    return 0;
}
