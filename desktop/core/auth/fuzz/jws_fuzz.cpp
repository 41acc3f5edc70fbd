// Feeds arbitrary text to the ID-token reader, then the claims check and the signature check
// against a fixed key set: none may crash, and whatever parses keeps its own invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "auth/oidc.h"

namespace {

std::vector<api::Jwk> keys() {
    api::Jwk ec;
    ec.kty = "EC";
    ec.crv = "P-256";
    ec.x = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
    ec.y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
    api::Jwk ed;
    ed.kty = "OKP";
    ed.crv = "Ed25519";
    ed.x = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
    api::Jwk rsa;
    rsa.kty = "RSA";
    rsa.n =
        "sXchDaQebHnPiGvyDOAT4saGEUetSyo9MKLOoWFsueri23bOdgWp4Dy1WlUzewbgBHod5pcM9H95GQRV3JDXboIRRO"
        "SBigeC5yjU1hGzHHyXss8UDprecbAYxknTcQkhslANGRUZmdTOQ5qTRsLAt6BTYuyvVRdhS8exSZEy_c4gs_"
        "7svlJJQ4H9_NxsiIoLwAEk7-Q3UXERGYw_75IDrGA84-lA_-"
        "Ct4eTlXHBIY2EaV7t7LjJaynVJCpkv4LKjTTAumiGUIuQhrNhZLuF_RJLqHpM2kgWFLU7-"
        "VTdL1VbC2tejvcI2BlMkEpk1BzBZI0KQB0GaDWFLN-aEAw3vRw";
    rsa.e = "AQAB";
    return {ec, ed, rsa};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<api::Jwk> key_set = keys();
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    auto jws = auth::oidc::parse_jws(token);
    if (!jws) {
        return 0;
    }
    if (!jws->claims.is_object() || jws->signing_input.size() >= token.size()) {
        __builtin_trap();
    }
    (void)auth::oidc::check_claims(jws->claims, "https://id.example", "app", 1'700'000'000);
    auto verified = auth::oidc::verify_signature(*jws, key_set);
    if (verified) {
        __builtin_trap();  // nobody holds these keys' private halves for fuzzed input
    }
    return 0;
}
