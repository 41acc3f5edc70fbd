// UTF-8 checks for text that comes from the file system (paths are bytes on Linux).
#pragma once

#include <string>
#include <string_view>

namespace core {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace core
