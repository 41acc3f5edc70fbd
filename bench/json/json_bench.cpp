// Reads a generated 40 MB document shaped like a build manifest (100,000 files holding 262,144
// chunks) into a json::Value, into typed records, and with nlohmann::json for comparison.
// Prints MB/s (best of several runs) and the peak heap each reader needed.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/heap_meter.h"
#include "json/json.h"

namespace {

// Builds one JSON text in memory and hands that same string to three readers in turn, each wrapped
// in a lambda that a shared timing function runs repeatedly. The structs are the target of the
// typed reader, and the json::record specialisations tie their members to the keys the generator
// writes, so a renamed key has to change in both places. The lambdas check their results but only
// print on a mismatch, and the figures still follow.
struct ChunkRef {
    std::string sha256;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
struct ManifestFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool executable = false;
    std::vector<ChunkRef> chunks;
};
struct Manifest {
    std::string format;
    std::vector<ManifestFile> files;
    std::uint64_t totalSize = 0;
};

}  // namespace

// The anonymous namespace is closed around these specialisations because they must be declared in
// a namespace that encloses json. Each one must also come before the first use that would
// instantiate it, so the inner types go first.
template <>
inline constexpr auto json::record<ChunkRef> = json::Record{
    "ChunkRef", json::required("sha256", &ChunkRef::sha256),
    json::required("offset", &ChunkRef::offset), json::required("size", &ChunkRef::size)};
template <>
inline constexpr auto json::record<ManifestFile> =
    json::Record{"ManifestFile",
                 json::required("path", &ManifestFile::path),
                 json::required("size", &ManifestFile::size),
                 json::required("sha256", &ManifestFile::sha256),
                 json::required("executable", &ManifestFile::executable),
                 json::required("chunks", &ManifestFile::chunks)};
template <>
inline constexpr auto json::record<Manifest> = json::Record{
    "Manifest", json::required("format", &Manifest::format),
    json::required("files", &Manifest::files), json::required("totalSize", &Manifest::totalSize)};

namespace {

// Fills 64 hex digits from a xorshift generator, so equal seeds give equal text on every run. The
// added 1 lets seed 0 start from state 1, as a zero state would yield only zeros.
std::string digest(std::uint64_t seed) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& c : out) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        // The top four bits of the product give an index from 0 to 15.
        c = hex[(x * 0x2545F4914F6CDD1DULL) >> 60];
    }
    return out;
}

std::string make_document() {
    constexpr int files = 100000;
    constexpr int chunks = 262144;
    std::string out = R"({"format":"tovrin-launcher-build/1","files":[)";
    int chunk = 0;
    std::uint64_t total = 0;
    for (int f = 0; f < files; ++f) {
        // Spreads the remainder over the first files: 262144 / 100000 is 2 with 62144 left, so
        // files 0 to 62143 get 3 chunks and the others 2.
        int here = chunks / files + (f < chunks % files ? 1 : 0);
        std::uint64_t size = 0;
        // Collected apart from out because the file's size, known only after its last chunk, is
        // written before the chunks.
        std::string list;
        for (int c = 0; c < here; ++c, ++chunk) {
            std::uint64_t chunk_size = 262144 + static_cast<std::uint64_t>(chunk % 3000000);
            list += (c ? "," : "");
            // The running size is the chunk's offset: file 0 has chunks at 0, 262144 and 524289.
            // Values are spliced in unescaped, which works because digests and paths hold no
            // quotes or backslashes.
            list += R"({"sha256":")" + digest(static_cast<std::uint64_t>(chunk)) +
                    R"(","offset":)" + std::to_string(size) + R"(,"size":)" +
                    std::to_string(chunk_size) + "}";
            size += chunk_size;
        }
        total += size;
        char path[64];
        std::snprintf(path, sizeof path, "data/level%03d/assets/file%06d.pak", f % 500, f);
        out += (f ? "," : "");
        out += R"({"path":")" + std::string(path) + R"(","size":)" + std::to_string(size) +
               R"(,"sha256":")" + digest(1000000 + static_cast<std::uint64_t>(f)) +
               R"(","executable":)" + (f % 97 == 0 ? "true" : "false") + R"(,"chunks":[)" + list +
               "]}";
    }
    out += R"(],"totalSize":)" + std::to_string(total) + "}";
    return out;
}

struct Figures {
    double mb_per_s;
    double peak_mib;
};

// Keeps the fastest time but the highest peak of five runs. Speed is in units of 10^6 bytes,
// memory in units of 2^20.
Figures measure(const std::string& text, const std::function<void()>& run) {
    double best = 1e9;
    std::size_t peak = 0;
    for (int i = 0; i < 5; ++i) {
        // Taken before each run so that the document and other live allocations are not charged to
        // the reader.
        std::size_t base = bench::heap_in_use();
        bench::reset_peak();
        auto start = std::chrono::steady_clock::now();
        // The lambda's parsed result is destroyed before it returns, so the time includes freeing
        // it.
        run();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
        peak = std::max(peak, bench::heap_peak() - base);
    }
    return {static_cast<double>(text.size()) / 1e6 / best, static_cast<double>(peak) / (1 << 20)};
}

}  // namespace

int main() {
    const std::string text = make_document();
    std::printf("document: %.1f MB\n", static_cast<double>(text.size()) / 1e6);

    Figures value = measure(text, [&] {
        auto v = json::parse(text);
        if (!v) {
            std::printf("json::parse failed: %s\n", v.error().message().c_str());
        }
    });
    Figures typed = measure(text, [&] {
        auto m = json::read<Manifest>(text);
        // The count must match files in make_document.
        if (!m || m->files.size() != 100000) {
            std::printf("json::read failed\n");
        }
    });
    Figures nlohmann_figures = measure(text, [&] {
        // Throws on malformed text, unlike the two readers above, whose results are tested.
        auto j = nlohmann::json::parse(text);
        if (j["files"].size() != 100000) {
            std::printf("nlohmann failed\n");
        }
    });

    std::printf("%-22s %10s %12s\n", "reader", "MB/s", "peak MiB");
    std::printf("%-22s %10.0f %12.1f\n", "json::parse (Value)", value.mb_per_s, value.peak_mib);
    std::printf("%-22s %10.0f %12.1f\n", "json::read (records)", typed.mb_per_s, typed.peak_mib);
    std::printf("%-22s %10.0f %12.1f\n", "nlohmann::json::parse", nlohmann_figures.mb_per_s,
                nlohmann_figures.peak_mib);
    // Above 1 means Value is faster in the first ratio, but needs more memory in the second.
    std::printf("Value vs nlohmann: %.2fx the speed, %.2fx the memory\n",
                value.mb_per_s / nlohmann_figures.mb_per_s,
                value.peak_mib / nlohmann_figures.peak_mib);
    return 0;
}
