/*
 * Makes or loads a private key, publishes its public half as a JWK and signs compact tokens that
 * verify against it. The algorithm chosen by the factory function decides the rest: which JWK
 * members are filled, which digest is used and whether the signature must be converted. token()
 * builds the header and claims text, has sign() sign exactly that text and appends the result. Key
 * factories throw on failure, so a Signer holds a key from the start.
 */
#include "auth_testing/signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "contracts/encoding.h"
#include "json/writer.h"

namespace auth_testing {

namespace {

std::string b64url(const std::vector<unsigned char>& bytes) {
    return encoding::encode_base64url(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string b64url(std::string_view text) {
    return encoding::encode_base64url(encoding::as_bytes(text));
}

// Big-endian bytes, padded with zeros on the left up to `width`. A 31-byte number with width 32
// gets one leading zero byte; with width 0 it stays at 31. A number longer than `width` keeps its
// full length.
std::vector<unsigned char> bn_bytes(const BIGNUM* bn, std::size_t width = 0) {
    std::size_t size = static_cast<std::size_t>(BN_num_bytes(bn));
    std::vector<unsigned char> out(width > size ? width : size);
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    return out;
}

}  // namespace

void Signer::PkeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

Signer::Signer(auth::oidc::Algorithm alg, Pkey key, std::string kid)
    : alg_(alg), key_(std::move(key)), kid_(std::move(kid)) {}

Signer Signer::rsa(int bits, std::string kid) {
    return Signer(auth::oidc::Algorithm::rs256, generate("RSA", bits), std::move(kid));
}

Signer Signer::rsa_from_pem(const std::filesystem::path& pem, std::string kid) {
    FILE* file = std::fopen(pem.c_str(), "rb");
    if (file == nullptr) {
        throw std::runtime_error("no key file");
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    // Closed before the key is checked, so the throw below does not leak the file.
    std::fclose(file);
    if (key == nullptr) {
        throw std::runtime_error("no private key in the key file");
    }
    // The key is labelled rs256 without a look at its type, so the PEM file must hold an RSA key.
    return Signer(auth::oidc::Algorithm::rs256, Pkey(key), std::move(kid));
}

Signer Signer::ec(std::string kid) {
    return Signer(auth::oidc::Algorithm::es256, generate("EC", 0), std::move(kid));
}

Signer Signer::ed25519(std::string kid) {
    return Signer(auth::oidc::Algorithm::eddsa, generate("ED25519", 0), std::move(kid));
}

api::Jwk Signer::jwk() const {
    api::Jwk key;
    key.kid = kid_;
    key.use = "sig";
    switch (alg_) {
        case auth::oidc::Algorithm::rs256: {
            key.kty = "RSA";
            key.alg = "RS256";
            // RSA numbers go into a JWK without leading zeros, hence width 0. The usual exponent
            // 65537 is the three bytes 01 00 01, which encode as "AQAB".
            key.n = b64url(bn_param(OSSL_PKEY_PARAM_RSA_N, 0));
            key.e = b64url(bn_param(OSSL_PKEY_PARAM_RSA_E, 0));
            break;
        }
        case auth::oidc::Algorithm::es256: {
            key.kty = "EC";
            key.alg = "ES256";
            key.crv = "P-256";
            // P-256 coordinates have a fixed 32 bytes in a JWK. Without the padding, about one key
            // in 256 would come out a byte short for each coordinate.
            key.x = b64url(bn_param(OSSL_PKEY_PARAM_EC_PUB_X, 32));
            key.y = b64url(bn_param(OSSL_PKEY_PARAM_EC_PUB_Y, 32));
            break;
        }
        case auth::oidc::Algorithm::eddsa: {
            key.kty = "OKP";
            key.alg = "EdDSA";
            key.crv = "Ed25519";
            std::vector<unsigned char> raw(32);
            // Goes in as the room in `raw` and comes back as the number of bytes written, 32 for
            // Ed25519.
            std::size_t size = raw.size();
            EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
            key.x = b64url(raw);
            break;
        }
    }
    return key;
}

std::vector<unsigned char> Signer::sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, and OpenSSL refuses a digest for it.
    const EVP_MD* md = alg_ == auth::oidc::Algorithm::eddsa ? nullptr : EVP_sha256();
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get());
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    // The first call has no buffer and only asks for the size. For ECDSA that is an upper limit,
    // as the DER form varies in length, so the vector is cut to the real size after signing.
    EVP_DigestSign(ctx.get(), nullptr, &size, data, input.size());
    std::vector<unsigned char> sig(size);
    EVP_DigestSign(ctx.get(), sig.data(), &size, data, input.size());
    sig.resize(size);
    if (alg_ != auth::oidc::Algorithm::es256) {
        return sig;
    }
    // JWS wants r and s side by side, not OpenSSL's DER sequence.
    const unsigned char* p = sig.data();
    // Parsing moves the pointer forward, which is why it works on `p`.
    ECDSA_SIG* der = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    // Each half is padded to 32 bytes so that the result is always 64 and a verifier can split it
    // in the middle. Both are copied out before the free, since `der` still owns the numbers.
    auto r = bn_bytes(ECDSA_SIG_get0_r(der), 32);
    auto s = bn_bytes(ECDSA_SIG_get0_s(der), 32);
    ECDSA_SIG_free(der);
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

std::string Signer::token(const json::Value& claims, std::string_view extra_header) const {
    // `extra_header` is pasted in after the kid and must bring its own leading comma, as in
    // ,"typ":"JWT". Neither it nor the kid is escaped.
    std::string header = "{\"alg\":\"" + std::string(auth::oidc::algorithm_name(alg_)) +
                         "\",\"kid\":\"" + kid_ + "\"" + std::string(extra_header) + "}";
    std::string input = b64url(header) + "." + b64url(json::write_value(claims));
    // The signature covers the encoded text with its dot, so the same string has to be signed and
    // sent.
    return input + "." + b64url(sign(input));
}

Signer::Pkey Signer::generate(const char* type, int bits) {
    EVP_PKEY* key = nullptr;
    if (std::string_view(type) == "RSA") {
        // `bits` matters for RSA only. The cast is needed because the function takes variable
        // arguments and reads a size_t here.
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    } else if (std::string_view(type) == "EC") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    } else {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    if (key == nullptr) {
        throw std::runtime_error("key generation failed");
    }
    return Pkey(key);
}

std::vector<unsigned char> Signer::bn_param(const char* name, std::size_t width) const {
    BIGNUM* bn = nullptr;
    // OpenSSL allocates the number because `bn` is null, so it has to be freed here once its bytes
    // are copied.
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    auto bytes = bn_bytes(bn, width);
    BN_free(bn);
    return bytes;
}

}  // namespace auth_testing
