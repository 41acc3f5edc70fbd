// Text from the file system (paths are bytes on Linux) shown as UTF-8; checks are in
// json/utf8.h.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace core
