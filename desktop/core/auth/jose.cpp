// Signature checks of ID tokens on OpenSSL 3 EVP: RSASSA-PKCS1-v1_5 with SHA-256 (2048 to
// 8192-bit moduli), ECDSA P-256 with SHA-256 (JWS r||s form) and Ed25519. No other algorithm.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "auth/oidc.h"
#include "contracts/encoding.h"

namespace auth::oidc {
namespace {

// OpenSSL objects are released only by their own free functions. These deleters let the unique_ptr
// aliases below do that on every early return, and unique_ptr doesn't call a deleter for a null
// pointer.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

using Bytes = std::vector<std::uint8_t>;

// An absent member and one the decoder refuses both come back as nothing, so the key builders need
// one test for either. Length is left to them, since each key type has its own rule.
std::optional<Bytes> decode_member(const std::optional<std::string>& member) {
    if (!member) {
        return std::nullopt;
    }
    return encoding::decode_base64url(*member);
}

// The bytes are read as an unsigned big-endian number, which is how a JWK writes n and e. The
// result is null when OpenSSL can't allocate.
Bn to_bn(const Bytes& bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Turns the collected parameters into a public key of the named type, or null when any step fails.
// The builder holds references to big numbers and strings pushed into it, so the caller's values
// must live until OSSL_PARAM_BLD_to_param has run here.
Pkey from_params(const char* type, ParamBld& builder) {
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        return nullptr;
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return Pkey(raw);
}

Pkey rsa_key(const api::Jwk& key) {
    auto n = decode_member(key.n);
    auto e = decode_member(key.e);
    if (!n || !e || n->empty() || e->empty()) {
        return nullptr;
    }
    Bn modulus = to_bn(*n);
    Bn exponent = to_bn(*e);
    if (!modulus || !exponent) {
        return nullptr;
    }
    // The size is counted in significant bits, not in decoded bytes. A 2047-bit modulus also fills
    // 256 bytes, which would pass as 2048 by length, and leading zero bytes would inflate a small
    // one.
    const int bits = BN_num_bits(modulus.get());
    if (bits < 2048 || bits > 8192) {
        return nullptr;
    }
    ParamBld builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        return nullptr;
    }
    return from_params("RSA", builder);
}

Pkey ec_key(const api::Jwk& key) {
    auto x = decode_member(key.x);
    auto y = decode_member(key.y);
    // Both coordinates must have their full width, leading zeros included. With a 31-byte x, the
    // bytes of y would move up by one place in the point built below.
    if (!x || !y || x->size() != 32 || y->size() != 32) {
        return nullptr;
    }
    Bytes point;
    point.reserve(65);
    // 0x04 marks an uncompressed point, so the whole is 1 + 32 + 32 = 65 bytes.
    point.push_back(0x04);
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    ParamBld builder(OSSL_PARAM_BLD_new());
    static char group[] = "prime256v1";
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return nullptr;
    }
    Pkey pkey = from_params("EC", builder);
    if (!pkey) {
        return nullptr;
    }
    // The point must lie on P-256.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return nullptr;
    }
    return pkey;
}

Pkey ed25519_key(const api::Jwk& key) {
    auto x = decode_member(key.x);
    if (!x || x->size() != 32) {
        return nullptr;
    }
    // OpenSSL returns null on failure, which becomes an empty Pkey like the other builders'
    // refusals.
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size()));
}

// The fixed 64-byte r||s as the DER form OpenSSL verifies.
std::optional<Bytes> ecdsa_der(const Bytes& raw) {
    // Anything but two 32-byte halves is refused, so a signature already in DER form doesn't pass.
    if (raw.size() != 64) {
        return std::nullopt;
    }
    EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this failure path they are still
    // ours and must be freed here; BN_free accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // With a null der, OpenSSL allocates the buffer itself, so it is copied out and released with
    // OPENSSL_free. The length varies: two numbers with their top bit set need 33 bytes each,
    // giving 2 + 2 * (2 + 33) = 72.
    const int size = i2d_ECDSA_SIG(sig.get(), &der);
    if (size <= 0) {
        return std::nullopt;
    }
    Bytes out(der, der + size);
    OPENSSL_free(der);
    return out;
}

// The digest is null for Ed25519, which hashes internally and works only through the one-shot
// EVP_DigestVerify. No padding is set, so RSA keys use the default, PKCS#1 v1.5.
bool verify_with(EVP_PKEY* pkey, const EVP_MD* digest, const Bytes& signature,
                 std::string_view input) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, pkey) != 1) {
        return false;
    }
    // Only 1 means verified. Errors can be negative, which would count as true if the result were
    // used as a bool.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()),
                            input.size()) == 1;
}

// The algorithm comes from the token, and each case builds only its own key type from the JWK. A
// key that can't be built counts as not verifying, the same as a wrong signature.
bool verifies(const Jws& jws, const api::Jwk& key) {
    switch (jws.alg) {
        case Algorithm::rs256: {
            Pkey pkey = rsa_key(key);
            return pkey && verify_with(pkey.get(), EVP_sha256(), jws.signature, jws.signing_input);
        }
        case Algorithm::es256: {
            Pkey pkey = ec_key(key);
            auto der = pkey ? ecdsa_der(jws.signature) : std::nullopt;
            return der && verify_with(pkey.get(), EVP_sha256(), *der, jws.signing_input);
        }
        case Algorithm::eddsa: {
            Pkey pkey = ed25519_key(key);
            return pkey && verify_with(pkey.get(), nullptr, jws.signature, jws.signing_input);
        }
    }
    return false;
}

}  // namespace

// Tries the keys in order and stops at the first that verifies. A failing candidate doesn't end
// the search, because several keys may share a kid.
std::expected<json::Value, IdTokenError> verify_signature(const Jws& jws,
                                                          std::span<const api::Jwk> keys) {
    bool any_candidate = false;
    for (const auto& key : keys) {
        // A token without a kid leaves all keys in play. With one, a key that has no kid compares
        // unequal and is passed over.
        if (jws.kid && key.kid != jws.kid) {
            continue;
        }
        if (key.use && *key.use != "sig") {
            continue;
        }
        if (!jwk_matches(jws.alg, key)) {
            continue;
        }
        // Set before the key is built, so a matching but unusable key ends in BadSignature, while
        // NoMatchingKey means that no key passed the filters, as with an empty list.
        any_candidate = true;
        if (verifies(jws, key)) {
            return jws.claims;
        }
    }
    if (!any_candidate) {
        return std::unexpected(IdTokenError::NoMatchingKey{});
    }
    return std::unexpected(IdTokenError::BadSignature{});
}

}  // namespace auth::oidc
