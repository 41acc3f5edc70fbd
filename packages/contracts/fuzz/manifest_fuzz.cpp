// Fuzzes the build manifest's strict reading and rules: any JSON text, parsed and handed to
// the parser as a verified payload would be, and read straight from the text, where both
// readings must agree. Also the launcher update record and the path rules.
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
    std::optional<std::expected<manifest::BuildManifest, contracts::ContractError>> by_value;
    if (value) {
        by_value = manifest::parse_build_manifest(*value);
        (void)contracts::parse_launcher_update(*value);
    }
    // Whatever the text reading takes, the value path takes alike.
    if (const auto read = manifest::read_build_manifest_text(text)) {
        if (!value || !value->is_object()) {
            __builtin_trap();
        }
        const auto violation = manifest::validate_build_manifest(*read);
        const bool agree = violation ? !*by_value && by_value->error() == *violation
                                     : *by_value && **by_value == *read;
        if (!agree) {
            __builtin_trap();
        }
    }
    return 0;
}
