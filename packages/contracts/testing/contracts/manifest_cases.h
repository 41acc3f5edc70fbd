// The build manifest tests' inputs, shared by the rule and text-reading tests: the small valid
// manifest with members replaced, the pieces to write them with, and the golden table of every
// rule in its fixed order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace contracts::testing {

// A chunk member of digest d.
std::string chunk(char d, std::uint64_t offset, std::uint64_t size);
// A file; without chunks given, one chunk of digest b covers it (none when it is empty).
std::string file(std::string_view path, std::uint64_t size, bool executable = true,
                 std::optional<std::vector<std::string>> chunks = std::nullopt);
// The "files" member over the given files.
std::string files(std::initializer_list<std::string> items);
// The "launch" member with only its executable.
std::string exe(std::string_view path);

// Top-level members replace the small manifest's; "launch" and "chunking" merge one level.
// Unless the patch gives them, totalSize and chunkCount are recomputed from the files.
json::Value patched(std::string_view patch_members);

struct ManifestCase {
    std::string name;
    std::string input;  // members that replace the small valid manifest's
    std::string expected;
};

// Every rule in its fixed order, each with its code and field path.
std::vector<ManifestCase> golden_manifest_cases();

}  // namespace contracts::testing
