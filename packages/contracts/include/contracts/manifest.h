// manifest: the build manifest — the server's signed description of one build of one game
// for one platform — with its shape, its strict reading and its semantic rules.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/contract_error.h"
#include "contracts/encoding.h"
#include "contracts/enums.h"
#include "contracts/shape.h"
#include "json/record.h"
#include "json/value.h"

namespace manifest {

inline constexpr std::string_view build_manifest_format = "tovrin-launcher-build/1";
inline constexpr std::uint64_t max_file_size = 68719476736ULL;  // 2^36
inline constexpr std::uint64_t max_chunk_size = 4194304;

struct ChunkRef {
    std::string sha256;
    encoding::SafeInteger offset;
    encoding::SafeInteger size;
    bool operator==(const ChunkRef&) const = default;
};

struct ManifestFile {
    std::string path;
    encoding::SafeInteger size;
    std::string sha256;
    bool executable = false;
    std::vector<ChunkRef> chunks;
    bool operator==(const ManifestFile&) const = default;
};

struct LaunchSpec {
    std::string exe;
    std::vector<std::string> args;
    // Empty when the manifest names no working folder.
    std::string workingDir;
    bool operator==(const LaunchSpec&) const = default;
};

struct Chunking {
    std::string algo;
    encoding::SafeInteger min;
    encoding::SafeInteger avg;
    encoding::SafeInteger max;
    bool operator==(const Chunking&) const = default;
};

struct BuildManifest {
    std::string format;
    std::string gameId;
    std::string gameSlug;
    std::string buildId;
    std::string version;
    contracts::Platform platform{};
    std::string createdAt;
    LaunchSpec launch;
    Chunking chunking;
    // Strictly ascending byte order of their paths.
    std::vector<ManifestFile> files;
    std::vector<std::string> emptyDirs;
    encoding::SafeInteger totalSize;
    encoding::SafeInteger chunkCount;
    bool operator==(const BuildManifest&) const = default;
};

// A path of the build and where it stands: files[index].path or emptyDirs[index].
struct Entry {
    enum class List { files, empty_dirs };
    std::string_view path;
    List list;
    std::size_t index;
    // The field path the entry is reported at.
    std::string field() const;
};

// The payload's shape: every member required at every level.
const contracts::Shape& build_manifest_shape();

// Shape check, typed reading, then validate_build_manifest; one error, the first found.
std::expected<BuildManifest, contracts::ContractError> parse_build_manifest(
    const json::Value& payload);

// The same strict reading straight from the payload's JSON text, without a JSON value: the
// record (before the semantic rules) when the text is one JSON object that the shape admits,
// read without a repeated key; nothing otherwise. Whenever it gives a record, the value path
// gives the same one; when it gives nothing, only the value path can tell the error (or read
// a repeated key's last value).
std::optional<BuildManifest> read_build_manifest_text(std::string_view payload);

// The semantic rules in their fixed order; the first that fails.
std::optional<contracts::ContractError> validate_build_manifest(const BuildManifest& manifest);

// The relative path rules as a ContractError at `field`.
std::optional<contracts::ContractError> path_violation(std::string_view path,
                                                       std::string_view field);

// Every file path (files[i].path), then every empty folder (emptyDirs[i]).
std::vector<Entry> collect_entries(const std::vector<ManifestFile>& files,
                                   const std::vector<std::string>& empty_dirs);

// True when the launch argument contains a NUL byte (and so is refused).
bool check_launch_arg(std::string_view arg);

}  // namespace manifest

// The records inside a manifest: every field required, no other key, the object form only.
// The manifest itself is declared where it is read (manifest.cpp), with its platform read as
// text: the enumeration's codec also takes a one-key object, which the shape refuses.
template <>
inline constexpr auto json::record<manifest::ChunkRef> =
    json::Record{"ChunkRef", json::required("sha256", &manifest::ChunkRef::sha256),
                 json::required("offset", &manifest::ChunkRef::offset),
                 json::required("size", &manifest::ChunkRef::size)}
        .refusing_unknown_keys()
        .refusing_array_form();

template <>
inline constexpr auto json::record<manifest::ManifestFile> =
    json::Record{"ManifestFile",
                 json::required("path", &manifest::ManifestFile::path),
                 json::required("size", &manifest::ManifestFile::size),
                 json::required("sha256", &manifest::ManifestFile::sha256),
                 json::required("executable", &manifest::ManifestFile::executable),
                 json::required("chunks", &manifest::ManifestFile::chunks)}
        .refusing_unknown_keys()
        .refusing_array_form();

template <>
inline constexpr auto json::record<manifest::LaunchSpec> =
    json::Record{"LaunchSpec", json::required("exe", &manifest::LaunchSpec::exe),
                 json::required("args", &manifest::LaunchSpec::args),
                 json::required("workingDir", &manifest::LaunchSpec::workingDir)}
        .refusing_unknown_keys()
        .refusing_array_form();

template <>
inline constexpr auto json::record<manifest::Chunking> =
    json::Record{"Chunking", json::required("algo", &manifest::Chunking::algo),
                 json::required("min", &manifest::Chunking::min),
                 json::required("avg", &manifest::Chunking::avg),
                 json::required("max", &manifest::Chunking::max)}
        .refusing_unknown_keys()
        .refusing_array_form();

// Each record's codec is compiled once, in manifest.cpp.
extern template struct json::RecordCodec<manifest::ChunkRef>;
extern template struct json::RecordCodec<manifest::ManifestFile>;
extern template struct json::RecordCodec<manifest::LaunchSpec>;
extern template struct json::RecordCodec<manifest::Chunking>;
