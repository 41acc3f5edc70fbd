// Feeds arbitrary bytes to the save archive reader, which reads what a storage server sends:
// nothing may crash, and whatever it accepts keeps the promises the file replacement relies on.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "saves/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    const auto files = saves::unpack(archive);
    if (!files) {
        if (files.error().code() != "save-archive-invalid") {
            __builtin_trap();
        }
        return 0;
    }
    std::set<std::string_view> names;
    std::uint64_t total = 0;
    for (const auto& file : *files) {
        const std::string_view name = file.name;
        if (name.empty() || name.size() > saves::max_entry_name_bytes || name.front() == '/' ||
            name.back() == '/' || name.find("//") != std::string_view::npos ||
            name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos ||
            !names.insert(name).second) {
            __builtin_trap();
        }
        for (std::string_view rest = name;;) {
            const auto slash = rest.find('/');
            const auto part = rest.substr(0, slash);
            if (part == "." || part == "..") {
                __builtin_trap();
            }
            if (slash == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(slash + 1);
        }
        total += file.data.size();
    }
    // Entries never share bytes, so what comes out is bounded by what deflate can make of the
    // input (at most 1,032 bytes for each byte), far below the 2 GiB cap.
    if (total > std::uint64_t{1032} * size + 1) {
        __builtin_trap();
    }
    return 0;
}
