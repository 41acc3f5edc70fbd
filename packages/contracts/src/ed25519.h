// ed25519: the checks that the contracts make themselves around OpenSSL's Ed25519 — point
// decoding of public keys (RFC 8032 section 5.1.3) and S below the group order — and the
// verification call.
#pragma once

#include <cstdint>
#include <span>

namespace ed25519 {

// True when the 32 bytes decode to a point of the curve: y below p, x^2 = (y^2-1)/(dy^2+1)
// has a root, and x = 0 does not come with the sign bit set.
bool is_curve_point(std::span<const std::uint8_t, 32> encoded);

// True when the little-endian 32 bytes are below the order L of the base-point group.
bool is_below_group_order(std::span<const std::uint8_t, 32> scalar);

// RFC 8032 verification: S below L, then [S]B - [k]A encodes to R. No small-order check.
bool verify(std::span<const std::uint8_t, 32> public_key,
            std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message);

}  // namespace ed25519
