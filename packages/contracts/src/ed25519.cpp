// ed25519: point decoding over OpenSSL's big numbers, the group-order check, and the
// verification through OpenSSL's EVP interface.
#include "ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace ed25519 {
namespace {

// Answers whether 32 bytes decode to a curve point, whether a scalar is in range and whether a
// signature matches its message. verify runs the range check itself but not is_curve_point, so a
// caller that wants the point check has to make it separately. The functions keep no state between
// calls, and a failed allocation or OpenSSL call counts as a refusal.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
    return Bn(BN_new());
}

// BN_dec2bn allocates the number because out starts as null; if it fails, out stays null and the
// caller's null check catches it.
Bn bn_dec(const char* text) {
    BIGNUM* out = nullptr;
    BN_dec2bn(&out, text);
    return Bn(out);
}

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> group_order{
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// p = 2^255 - 19, the modulus of all the point arithmetic below.
constexpr const char* field_prime =
    "57896044618658097711785492504343953926634992332820282019728792003956564819949";
// d = -121665/121666 mod p.
constexpr const char* curve_d =
    "37095705934669439343138083508754565189542113879843219016388785533085940283555";
// (p - 5) / 8.
constexpr const char* root_exponent =
    "7237005577332262213973186563042994240829374041602535252466099000494570602493";
// 2^((p - 1) / 4), a square root of -1.
constexpr const char* sqrt_minus_one =
    "19681161376707505956807079304988542015446066515923890162744021073123829784752";

}  // namespace

bool is_curve_point(std::span<const std::uint8_t, 32> encoded) {
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
    // The top bit of the last byte carries the sign of x. It must be cleared before the bytes are
    // read as y, or y would come out 2^255 too large.
    const bool sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7F;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p = bn_dec(field_prime), d = bn_dec(curve_d), e = bn_dec(root_exponent),
       i = bn_dec(sqrt_minus_one);
    Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    Bn one = bn(), y2 = bn(), u = bn(), v = bn(), v3 = bn(), v7 = bn(), t = bn(), x = bn(),
       check = bn(), minus_u = bn();
    // One test covers every allocation above, so the arithmetic can use the numbers without
    // further null checks.
    if (!ctx || !p || !d || !e || !i || !y || !one || !y2 || !u || !v || !v3 || !v7 || !t || !x ||
        !check || !minus_u) {
        return false;
    }
    // A y of p or more would be a second spelling of a smaller one: p + 1 fits in 255 bits and
    // would mean the same as 1.
    if (BN_cmp(y.get(), p.get()) >= 0) {
        return false;
    }
    BN_CTX* c = ctx.get();
    // u = y^2 - 1, v = d y^2 + 1, x = u v^3 (u v^7)^((p-5)/8).
    const bool ok = BN_one(one.get()) && BN_mod_sqr(y2.get(), y.get(), p.get(), c) &&
                    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), c) &&
                    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c) &&
                    BN_mod_add(v.get(), v.get(), one.get(), p.get(), c) &&
                    BN_mod_sqr(v3.get(), v.get(), p.get(), c) &&
                    BN_mod_mul(v3.get(), v3.get(), v.get(), p.get(), c) &&
                    BN_mod_sqr(v7.get(), v3.get(), p.get(), c) &&
                    BN_mod_mul(v7.get(), v7.get(), v.get(), p.get(), c) &&
                    BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), c) &&
                    BN_mod_exp(t.get(), t.get(), e.get(), p.get(), c) &&
                    BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), c) &&
                    BN_mod_mul(x.get(), x.get(), t.get(), p.get(), c) &&
                    BN_mod_sqr(check.get(), x.get(), p.get(), c) &&
                    BN_mod_mul(check.get(), check.get(), v.get(), p.get(), c) &&
                    BN_mod_sub(minus_u.get(), p.get(), u.get(), p.get(), c);
    if (!ok) {
        return false;
    }
    // check is v x^2. If it equals u, x is already the root; if it equals -u, x times the square
    // root of -1 is the root, since squaring that factor flips the sign.
    if (BN_cmp(check.get(), u.get()) != 0) {
        if (BN_cmp(check.get(), minus_u.get()) != 0) {
            return false;  // no square root: not a point
        }
        if (!BN_mod_mul(x.get(), x.get(), i.get(), p.get(), c)) {
            return false;
        }
    }
    // Zero has no negative, so a set sign bit is refused there. With y = 1, u is 0 and so is x: a
    // last byte of 0x00 passes, 0x80 does not.
    return !(BN_is_zero(x.get()) && sign);
}

bool is_below_group_order(std::span<const std::uint8_t, 32> scalar) {
    // Starts at index 31, the most significant byte, and lets the first difference decide: a top
    // byte of 0x0F is below 0x10 whatever follows. A scalar equal to the order falls through to
    // false.
    for (std::size_t i = 32; i-- > 0;) {
        if (scalar[i] != group_order[i]) {
            return scalar[i] < group_order[i];
        }
    }
    return false;
}

bool verify(std::span<const std::uint8_t, 32> public_key,
            std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message) {
    // S is the second half of the signature. S and S + L give the same multiple of the base point,
    // so the range check leaves one accepted S for each signature.
    if (!is_below_group_order(signature.subspan<32, 32>())) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative number for an
    // error, so only 1 may count as true.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace ed25519
