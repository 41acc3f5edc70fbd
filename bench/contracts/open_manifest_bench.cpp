// Opens a signed build manifest of 100,000 files and 262,144 chunks with the built-in trusted
// keys, as the install engine does with a current-build answer, and prints the time of each
// step and the peak resident memory of the process that opened it.
//
//   contracts_open_manifest_bench            generate, then open in a fresh process
//   contracts_open_manifest_bench generate FILE  only write the signed envelope
//   contracts_open_manifest_bench open FILE      open an envelope file and print the figures
//   contracts_open_manifest_bench only FILE      the same without the steps (for profiling)
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "contracts/dev_signing.h"
#include "contracts/encoding.h"
#include "contracts/envelope.h"
#include "contracts/trust.h"
#include "json/codec.h"
#include "json/reader.h"

namespace {

constexpr std::size_t file_count = 100000;
constexpr std::size_t chunk_count = 262144;
constexpr std::uint64_t chunk_size = 200000;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// A valid manifest: files d000/f00000.bin ... in byte order, the first 62,144 with three
// chunks and the rest with two, every chunk digest distinct.
std::string manifest_payload() {
    std::string out;
    out.reserve(48u << 20);
    out += R"({"format":"tovrin-launcher-build/1","gameId":"0f6e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",)"
           R"("gameSlug":"bench-game","buildId":"11111111-2222-4333-8444-555555555555",)"
           R"("version":"1.0.0","platform":"linux-x64","createdAt":"2026-01-02T03:04:05.678Z",)"
           R"("launch":{"exe":"d000/f00000.bin","args":[],"workingDir":"d000"},)"
           R"("chunking":{"algo":"fastcdc","min":262144,"avg":1048576,"max":4194304},"files":[)";
    const std::size_t three_chunk_files = chunk_count - 2 * file_count;
    std::size_t chunk = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < file_count; ++i) {
        const std::size_t chunks = i < three_chunk_files ? 3 : 2;
        const std::uint64_t size = chunks * chunk_size;
        total += size;
        out += fmt::format(
            R"({}{{"path":"d{:03}/f{:05}.bin","size":{},"sha256":"{:064x}","executable":{},"chunks":[)",
            i == 0 ? "" : ",", i / 1000, i, size, i, i == 0 ? "true" : "false");
        for (std::size_t j = 0; j < chunks; ++j, ++chunk) {
            out += fmt::format(R"({}{{"sha256":"{:064x}","offset":{},"size":{}}})",
                               j == 0 ? "" : ",", chunk + (1ULL << 60), j * chunk_size, chunk_size);
        }
        out += "]}";
    }
    out += fmt::format(R"(],"emptyDirs":[],"totalSize":{},"chunkCount":{}}})", total, chunk_count);
    return out;
}

// The steps of opening, timed one by one (after the measured run, so they do not count in it),
// and the value path that the text reading replaces, for comparison.
void report_steps(const contracts::TrustedKeys& keys, const json::Value& envelope_value) {
    auto t = Clock::now();
    const auto step = [&](std::string_view name, std::string_view note = "") {
        fmt::print("  {:<36}{:8.1f} ms{}\n", name, ms_since(t), note);
        t = Clock::now();
    };
    const auto decoded = encoding::decode_base64url(envelope_value.find("payload")->as_string());
    step("decode payload:");
    const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    auto record = manifest::read_build_manifest_text(text);
    step("text path: read into the record:");
    const auto violation = manifest::validate_build_manifest(*record);
    step("text path: the rules:");
    record.reset();
    t = Clock::now();
    const auto value = json::parse(text);
    step("value path: parse into a value:");
    const auto parsed = manifest::parse_build_manifest(*value);
    step("value path: shape, reading, rules:");
    const auto verified = contracts::envelope_from_value(
        keys, contracts::EnvelopePurpose::BuildManifest, envelope_value);
    step("envelope_from_value:", "  (decode, verify, parse)");
    if (violation || !parsed || !verified) {
        fmt::print("  unexpected refusal\n");
    }
}

int open_file(const std::string& path, bool with_steps) {
    const auto start = Clock::now();
    std::string text(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(text.data(), static_cast<std::streamsize>(text.size()));
    const double read_ms = ms_since(start);

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto parse_start = Clock::now();
    const auto value = json::parse(text);
    const double parse_ms = ms_since(parse_start);
    // The caller needs the text no longer once it holds the value.
    const double text_mb = static_cast<double>(text.size()) / 1e6;
    std::string().swap(text);
    if (!value) {
        fmt::print(stderr, "envelope does not parse: {}\n", value.error().message());
        return 1;
    }
    const auto open_start = Clock::now();
    const auto keys = trust::builtin_trusted_keys(contracts::EnvelopePurpose::BuildManifest);
    const auto manifest = contracts::open_build_manifest(keys, *value);
    const double open_ms = ms_since(open_start);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (!manifest) {
        fmt::print(stderr, "manifest refused: {}\n", manifest.error().message());
        return 1;
    }
    fmt::print("envelope: {:.1f} MB, files {}, chunks {}\n", text_mb, manifest->files.size(),
               static_cast<std::uint64_t>(manifest->chunkCount));
    fmt::print("read file:                 {:8.1f} ms\n", read_ms);
    fmt::print("parse envelope JSON:       {:8.1f} ms\n", parse_ms);
    fmt::print("open_build_manifest:       {:8.1f} ms  (verify, read payload, validate)\n",
               open_ms);
    fmt::print(
        "parse + open:              {:8.1f} ms  ({:.0f} ms user, {:.0f} ms system, "
        "{} page faults)\n",
        parse_ms + open_ms, cpu_ms(after.ru_utime) - cpu_ms(before.ru_utime),
        cpu_ms(after.ru_stime) - cpu_ms(before.ru_stime), after.ru_minflt - before.ru_minflt);
    fmt::print("peak resident memory:      {:8.1f} MiB\n", peak_rss_mib());
    if (with_steps) {
        fmt::print("the steps once more, one by one, in the warm process:\n");
        report_steps(keys, *value);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string(argv[1]) == "open" || std::string(argv[1]) == "only")) {
        return open_file(argv[2], std::string(argv[1]) == "open");
    }
    const auto key = contracts::dev::SigningKey::load(
        contracts::dev::dev_key_path(contracts::EnvelopePurpose::BuildManifest));
    if (!key) {
        fmt::print(stderr, "{}\n", key.error());
        return 1;
    }
    const bool generate_only = argc == 3 && std::string(argv[1]) == "generate";
    const std::string path = generate_only ? std::string(argv[2])
                                           : (std::filesystem::temp_directory_path() /
                                              fmt::format("contracts-bench-{}.json", getpid()))
                                                 .string();
    {
        const std::string payload = manifest_payload();
        std::ofstream(path, std::ios::binary)
            << json::write(key->envelope(trust::build_manifest_kid, "build-manifest", payload));
    }
    if (generate_only) {
        return 0;
    }
    // A fresh process, so that the peak memory is that of opening alone.
    std::fflush(stdout);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int status = std::system(fmt::format("'{}' open '{}'", self, path).c_str());
    std::filesystem::remove(path);
    return status == 0 ? 0 : 1;
}
