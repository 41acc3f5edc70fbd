// The random source of the sign-in's secrets and the session file's keys: the operating
// system's, or one a test injects.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace auth::oidc {

// Fills the bytes from a random source; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's random source.
bool os_random(std::span<std::uint8_t> out);

}  // namespace auth::oidc
