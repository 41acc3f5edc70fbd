// For tests and benchmarks: signing keys of the three allowed algorithms, their public JWKs
// and compact ID tokens signed with them (OpenSSL key generation and signing).
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc.h"
#include "json/value.h"
#include "wire/identity.h"

namespace auth_testing {

class Signer {
  public:
    // Throw when the key cannot be made or read.
    static Signer rsa(int bits, std::string kid = "rsa");
    static Signer rsa_from_pem(const std::filesystem::path& pem, std::string kid = "rsa");
    static Signer ec(std::string kid = "ec");
    static Signer ed25519(std::string kid = "ed");

    auth::oidc::Algorithm algorithm() const { return alg_; }
    const std::string& kid() const { return kid_; }

    api::Jwk jwk() const;
    // The raw JWS signature over `input`.
    std::vector<unsigned char> sign(std::string_view input) const;
    // A compact token with the given header members added to alg and kid.
    std::string token(const json::Value& claims, std::string_view extra_header = "") const;

  private:
    struct PkeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

    Signer(auth::oidc::Algorithm alg, Pkey key, std::string kid);
    static Pkey generate(const char* type, int bits);
    std::vector<unsigned char> bn_param(const char* name, std::size_t width) const;

    auth::oidc::Algorithm alg_;
    Pkey key_;
    std::string kid_;
};

}  // namespace auth_testing
