// tovrin-error-codes: prints the list of error codes (docs/internals/error-codes.md) made from
// the error rows, writes it, or checks that the checked-in page is current.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "files/fsutil.h"
#include "page.h"
#include "sources.h"

namespace {

constexpr std::string_view usage =
    "usage: tovrin-error-codes [--write PAGE | --check PAGE]\n"
    "prints the list of error codes; --write replaces PAGE with it, --check fails when PAGE\n"
    "differs from it.\n";

constexpr std::string_view rewrite_command = "cmake --build --preset dev --target error-codes-page";

// The checked-in page is a few kilobytes; anything far bigger is not it.
constexpr std::uint64_t max_page_bytes = 4 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
    const std::string page = error_codes::render_page(error_codes::sources());
    if (argc == 1) {
        std::cout << page;
        return 0;
    }
    if (argc != 3) {
        std::cerr << usage;
        return 2;
    }
    const std::string_view command = argv[1];
    const std::string_view path = argv[2];
    if (command == "--write") {
        if (auto written = fsutil::write_atomic(path, page); !written) {
            std::cerr << "couldn't write " << path << ": " << written.error().message() << '\n';
            return 1;
        }
        return 0;
    }
    if (command == "--check") {
        auto current = fsutil::read_bytes(path, max_page_bytes);
        if (!current) {
            std::cerr << "couldn't read " << path << ": " << current.error().message()
                      << "\nwrite it with: " << rewrite_command << '\n';
            return 1;
        }
        if (*current != page) {
            std::cerr << path << " is stale: the error rows changed since it was written.\n"
                      << "Rewrite it with: " << rewrite_command << '\n';
            return 1;
        }
        return 0;
    }
    std::cerr << usage;
    return 2;
}
