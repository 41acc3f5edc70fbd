// Fuzzes the build manifest's strict reading and rules: any JSON text, parsed and handed to
// the parser as a verified payload would be. Also the launcher update record and the path rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contracts/launcher_update.h"
#include "contracts/manifest.h"
#include "contracts/paths.h"
#include "json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)paths::validate_relative_path(text);
    const auto value = json::parse(text);
    if (value) {
        (void)manifest::parse_build_manifest(*value);
        (void)contracts::parse_launcher_update(*value);
    }
    return 0;
}
