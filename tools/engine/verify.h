// tovrin-engine's verify command: reads and checks every installed byte of a game folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fetch/error.h"

namespace engine_cli {

struct VerifyReport {
    std::string buildId;
    std::vector<std::string> damaged;  // manifest paths of the files that do not match
    std::uint64_t filesChecked = 0;
};

// Reads and checks every installed byte, spread over `threads` threads. Without a slug, the
// game is the one the installed state names.
std::expected<VerifyReport, download::DownloadError> verify(const std::filesystem::path& game,
                                                            const std::optional<std::string>& slug,
                                                            unsigned threads);

}  // namespace engine_cli
