// The page's files as the front-end build made them, compiled into the program.
#pragma once

#include "shell/assets.h"

namespace tovrin_launcher_lib {

// A table over the program's read-only data; nothing is copied or decompressed here.
shell::AssetTable embedded_assets();

}  // namespace tovrin_launcher_lib
