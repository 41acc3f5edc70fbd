// Fingerprint, pack, unpack and replace of three save folders (1,000 files of 200 MB in all,
// 10,000 small files, and one file of 100 MB), each beside the tool that does the same work:
// sha256sum for the fingerprint, zip -6 for the pack. Prints seconds, the ratio to the tool and
// the peak heap of each step, and for the pack the rise of the peak resident size (the archive's
// blocks are pages mapped straight from the kernel, which the heap count does not see). The
// replace writes the unpacked files into an empty folder as a download does: staged, each file
// flushed, moved into place.
// Goals: fingerprint within 1.3x of sha256sum; pack within 1.2x of zip, peak memory at most the
// archive + 16 MiB.
//
//   saves_bench [DIR]   generates the folders under DIR (default: a fresh temporary folder)
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/heap_meter.h"
#include "files/answer_within.h"
#include "saves/archive.h"
#include "saves/listing.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or none.
std::optional<long> status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return std::nullopt;
}

// Sets the process's peak resident size back to what it holds now; false when the kernel
// does not allow it.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// Save-like content: half structured text, half noise, so that it compresses partly.
void write_data(const std::filesystem::path& path, std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        bytes[i] =
            (i / 64) % 2 == 0 ? static_cast<char>('a' + (i % 26)) : static_cast<char>(seed >> 24);
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

void generate(const std::filesystem::path& root, std::size_t files, std::size_t total) {
    if (std::filesystem::exists(root)) {
        return;
    }
    for (std::size_t i = 0; i < files; ++i) {
        write_data(root / fmt::format("slot{:02}", i % 50) / fmt::format("file{:05}.sav", i),
                   total / files, static_cast<std::uint32_t>(i));
    }
}

double run_tool(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "saves_bench: failed: {}\n", command);
    }
    return seconds_since(start);
}

// The work run as the sync runs it on a save folder: on a helper thread, waited for while the
// folder keeps answering. The work's answers are part of what is timed.
template <class Work>
std::invoke_result_t<Work&> as_the_sync_does(const std::filesystem::path& root, Work work) {
    auto done = fsutil::answer_within(fsutil::Patience{}, root, std::move(work));
    if (!done) {
        return std::unexpected(core::CoreError{"io", "the folder did not answer"});
    }
    return *std::move(done);
}

void measure(const std::string& name, const std::filesystem::path& root,
             const std::filesystem::path& work) {
    const std::string quoted = "'" + root.string() + "'";
    const double sha = run_tool(
        "cd " + quoted + " && find . -type f -print0 | sort -z | xargs -0 sha256sum > /dev/null");
    const auto zip_file = work / (root.filename().string() + ".zip");
    std::filesystem::remove(zip_file);
    const double zip =
        run_tool("cd " + quoted + " && zip -6 -q -r -X '" + zip_file.string() + "' .");

    bench::reset_peak();
    auto start = Clock::now();
    const auto listing =
        as_the_sync_does(root, [root] { return saves::fingerprint(root, {}, {}); });
    const double fingerprint = seconds_since(start);
    const auto fingerprint_peak = bench::heap_peak();
    if (!listing) {
        fmt::print(stderr, "saves_bench: {}\n", listing.error().message());
        return;
    }

    bench::reset_peak();
    const bool rss_reset = reset_peak_rss();
    const long rss_before = status_kib("VmRSS").value_or(0);
    start = Clock::now();
    const auto archive = as_the_sync_does(root, [listing] { return saves::pack(*listing); });
    const double pack = seconds_since(start);
    const auto pack_peak = bench::heap_peak();
    const long rss_growth_kib = status_kib("VmHWM").value_or(0) - rss_before;
    if (!archive) {
        fmt::print(stderr, "saves_bench: {}\n", archive.error().message());
        return;
    }

    bench::reset_peak();
    start = Clock::now();
    auto files = saves::unpack(*archive);
    const double unpack = seconds_since(start);
    const auto unpack_peak = bench::heap_peak();
    if (!files) {
        fmt::print(stderr, "saves_bench: {}\n", files.error().message());
        return;
    }

    const auto target = work / ("replaced-" + root.filename().string());
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    const auto empty = saves::fingerprint(target, {}, {});
    const auto unpacked =
        std::make_shared<const std::vector<saves::UnpackedFile>>(*std::move(files));
    start = Clock::now();
    const auto replaced = as_the_sync_does(
        target, [empty = *empty, unpacked] { return saves::replace_files(empty, *unpacked); });
    const double replace = seconds_since(start);
    std::filesystem::remove_all(target);

    constexpr double mib = 1024.0 * 1024.0;
    fmt::print("{}: {} files, archive {:.1f} MiB (zip -6: {:.1f} MiB)\n", name,
               listing->files.size(), archive->size() / mib,
               std::filesystem::file_size(zip_file) / mib);
    fmt::print(
        "  fingerprint {:.2f} s, sha256sum {:.2f} s, ratio {:.2f} (goal 1.3), peak {:.1f} MiB\n",
        fingerprint, sha, fingerprint / sha, fingerprint_peak / mib);
    fmt::print(
        "  pack        {:.2f} s, zip -6    {:.2f} s, ratio {:.2f} (goal 1.2), peak heap {:.1f} "
        "MiB, "
        "peak RSS growth {} (goal at most {:.1f} MiB)\n",
        pack, zip, pack / zip, pack_peak / mib,
        rss_reset ? fmt::format("{:.1f} MiB = archive + {:.1f} MiB", rss_growth_kib / 1024.0,
                                rss_growth_kib / 1024.0 - archive->size() / mib)
                  : std::string("unknown (no /proc/self/clear_refs)"),
        archive->size() / mib + 16);
    fmt::print("  unpack      {:.2f} s, peak {:.1f} MiB\n", unpack, unpack_peak / mib);
    fmt::print("  replace     {:.2f} s, {}\n", replace,
               replaced ? "ok" : replaced.error().message());
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path work;
    if (argc > 1) {
        work = argv[1];
    } else {
        work = std::filesystem::temp_directory_path() / fmt::format("saves-bench-{}", ::getpid());
    }
    std::filesystem::create_directories(work);
    generate(work / "large", 1000, 200 * 1000 * 1000);
    generate(work / "small", 10000, 10000 * 2048);
    generate(work / "one", 1, 100 * 1000 * 1000);
    measure("1,000 files / 200 MB", work / "large", work);
    measure("10,000 small files", work / "small", work);
    measure("one file of 100 MB", work / "one", work);
    return 0;
}
