// For tests and developer tools: makes a folder an installed game. Its files are described by
// a build manifest signed with the development key of this build, and the installed state is
// written around it, as a finished install leaves them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contracts/enums.h"

namespace play::fixture {

struct InstallSpec {
    std::string slug;
    std::string gameId;
    std::string exe;  // relative path of the program, one of the folder's files
    std::vector<std::string> args;
    std::string workingDir;
    contracts::GameChannel channel = contracts::GameChannel::stable;
};

// Every regular file below `dir` (the `.tovrin` folder and links left out) goes into the
// manifest. Fails with a sentence when the files or the manifest are refused.
std::expected<void, std::string> install_folder(const std::filesystem::path& dir,
                                                const InstallSpec& spec);

}  // namespace play::fixture
