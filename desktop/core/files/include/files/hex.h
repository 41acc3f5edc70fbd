// Lower-case hexadecimal spelling of bytes, for digests and random identifiers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Each byte as two lower-case hexadecimal digits, high digit first, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace core
