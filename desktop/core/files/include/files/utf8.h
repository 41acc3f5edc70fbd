// Text from the file system (paths are bytes on Linux) shown as UTF-8, decoded by the shared
// decoder of json/utf8.h, where the checks are too.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace core
