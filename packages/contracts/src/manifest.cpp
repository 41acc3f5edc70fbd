// manifest: the build manifest's shape, reading and semantic rules, in their fixed order.
#include "contracts/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/ascii.h"
#include "contracts/paths.h"
#include "contracts/unicode.h"
#include "json/record_codec.h"

namespace manifest {
namespace {

// The manifest as it is read: the platform as its text, mapped once the rest has been read.
// The enumeration's own codec also takes a one-key object, {"linux-x64": null}, which the
// shape refuses; read as text, the platform has the one form the shape admits.
struct ReadForm : BuildManifest {
    std::string platformText;
};

}  // namespace
}  // namespace manifest

template <>
inline constexpr auto json::record<manifest::ReadForm> =
    json::Record{"BuildManifest",
                 json::required("format", &manifest::BuildManifest::format),
                 json::required("gameId", &manifest::BuildManifest::gameId),
                 json::required("gameSlug", &manifest::BuildManifest::gameSlug),
                 json::required("buildId", &manifest::BuildManifest::buildId),
                 json::required("version", &manifest::BuildManifest::version),
                 json::required("platform", &manifest::ReadForm::platformText),
                 json::required("createdAt", &manifest::BuildManifest::createdAt),
                 json::required("launch", &manifest::BuildManifest::launch),
                 json::required("chunking", &manifest::BuildManifest::chunking),
                 json::required("files", &manifest::BuildManifest::files),
                 json::required("emptyDirs", &manifest::BuildManifest::emptyDirs),
                 json::required("totalSize", &manifest::BuildManifest::totalSize),
                 json::required("chunkCount", &manifest::BuildManifest::chunkCount)}
        .refusing_unknown_keys()
        .refusing_array_form();

namespace manifest {
namespace {

using contracts::ContractError;
using contracts::Shape;

ContractError error_at(std::string field, std::string_view code) {
    return ContractError{std::move(field), std::string(code)};
}

std::string file_field(std::size_t i, std::string_view member) {
    return fmt::format("files[{}].{}", i, member);
}

std::string chunk_field(std::size_t i, std::size_t j, std::string_view member) {
    return fmt::format("files[{}].chunks[{}].{}", i, j, member);
}

bool is_version_char(char c) {
    return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
}

bool is_valid_version_label(std::string_view v) {
    return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), is_version_char);
}

// FNV-1a, which hashes a text's prefixes on the way to the whole text: the ancestor rule
// then costs one pass over each path instead of one hash per ancestor.
constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;
std::uint64_t fnv_step(std::uint64_t h, char c) {
    return (h ^ static_cast<unsigned char>(c)) * fnv_prime;
}
std::uint64_t fnv(std::string_view text) {
    std::uint64_t h = fnv_offset;
    for (const char c : text) {
        h = fnv_step(h, c);
    }
    return h;
}

// Finds texts of a list that the caller keeps, by open addressing: a slot holds the text's
// index in the list and 32 bits of its hash, 8 bytes and no allocation per entry, and at most
// half the slots are taken. The list is the caller's (files, chunks), so it holds far fewer
// than 2^32 entries.
template <class TextAt>
class TextIndex {
  public:
    TextIndex(std::size_t count, TextAt text_at)
        : slots_(std::bit_ceil(std::max<std::size_t>(2 * count, 16))),
          shift_(64 - std::countr_zero(slots_.size())),
          text_at_(std::move(text_at)) {}

    // The index of the text equal to `text`, whose FNV-1a hash is `hash`.
    std::optional<std::uint32_t> find(std::string_view text, std::uint64_t hash) const {
        const Slot& slot = slots_[probe(text, hash)];
        return slot.entry == 0 ? std::nullopt : std::optional<std::uint32_t>(slot.entry - 1);
    }

    // Enters the text at `index` unless an equal text is there already; then that one's index.
    std::optional<std::uint32_t> insert(std::uint32_t index, std::uint64_t hash) {
        Slot& slot = slots_[probe(text_at_(index), hash)];
        if (slot.entry != 0) {
            return slot.entry - 1;
        }
        slot = {tag(hash), index + 1};
        return std::nullopt;
    }

  private:
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t entry = 0;  // the index plus one; 0 for a free slot
    };
    // The slot that holds the text, or else the free slot where it belongs.
    std::size_t probe(std::string_view text, std::uint64_t hash) const {
        std::size_t at = home(hash);
        while (slots_[at].entry != 0 &&
               (slots_[at].tag != tag(hash) || text_at_(slots_[at].entry - 1) != text)) {
            at = (at + 1) & (slots_.size() - 1);
        }
        return at;
    }
    // Fibonacci hashing spreads FNV-1a's weaker low bits over the table.
    std::size_t home(std::uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ULL) >> shift_; }
    static std::uint32_t tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

    std::vector<Slot> slots_;
    int shift_;
    TextAt text_at_;
};

// Paths folded by the full upper-case mapping; ASCII, the usual case, takes the short way.
std::string fold(std::string_view path) {
    return unicode::to_upper_full(path);
}

std::optional<ContractError> check_file(const BuildManifest& m, std::size_t i) {
    const ManifestFile& file = m.files[i];
    if (const auto code = paths::validate_relative_path(file.path)) {
        return error_at(file_field(i, "path"), *code);
    }
    if (i > 0) {
        const int order = m.files[i - 1].path.compare(file.path);
        if (order == 0) {
            return error_at(file_field(i, "path"), "duplicate-path");
        }
        if (order > 0) {
            return error_at(file_field(i, "path"), "files-not-sorted");
        }
    }
    if (file.size > max_file_size) {
        return error_at(file_field(i, "size"), "size-too-large");
    }
    if (!encoding::is_sha256_text(file.sha256)) {
        return error_at(file_field(i, "sha256"), "invalid-sha256");
    }
    std::uint64_t offset = 0;
    for (std::size_t j = 0; j < file.chunks.size(); ++j) {
        const ChunkRef& chunk = file.chunks[j];
        if (!encoding::is_sha256_text(chunk.sha256)) {
            return error_at(chunk_field(i, j, "sha256"), "invalid-sha256");
        }
        if (chunk.size < 1 || chunk.size > max_chunk_size) {
            return error_at(chunk_field(i, j, "size"), "chunk-size-invalid");
        }
        if (chunk.offset != offset) {
            return error_at(chunk_field(i, j, "offset"), "chunks-not-contiguous");
        }
        offset += chunk.size;
    }
    if (offset != file.size) {
        return error_at(file_field(i, "chunks"), "chunks-not-covering");
    }
    return std::nullopt;
}

std::optional<ContractError> check_empty_dir(const BuildManifest& m, std::size_t i) {
    const auto field = [i] { return fmt::format("emptyDirs[{}]", i); };
    if (const auto code = paths::validate_relative_path(m.emptyDirs[i])) {
        return error_at(field(), *code);
    }
    if (i > 0) {
        const int order = m.emptyDirs[i - 1].compare(m.emptyDirs[i]);
        if (order == 0) {
            return error_at(field(), "duplicate-path");
        }
        if (order > 0) {
            return error_at(field(), "empty-dirs-not-sorted");
        }
    }
    return std::nullopt;
}

// Paths that differ only in case, then files or empty folders standing where an entry
// needs a folder.
std::optional<ContractError> check_folded_paths(const BuildManifest& m) {
    const std::vector<Entry> entries = collect_entries(m.files, m.emptyDirs);
    std::vector<std::string> folded;
    folded.reserve(entries.size());
    for (const Entry& entry : entries) {
        folded.push_back(fold(entry.path));
    }
    TextIndex index(entries.size(), [&](std::uint32_t k) { return std::string_view(folded[k]); });
    for (std::uint32_t k = 0; k < entries.size(); ++k) {
        if (index.insert(k, fnv(folded[k]))) {
            return error_at(entries[k].field(), "path-case-collision");
        }
    }
    // Every folded path is now unique, so an ancestor names at most one entry: a file or an
    // empty folder.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::string_view path = folded[k];
        std::uint64_t h = fnv_offset;
        for (std::size_t at = 0; at < path.size(); ++at) {
            if (path[at] == '/') {
                if (const auto found = index.find(path.substr(0, at), h)) {
                    return error_at(entries[k].field(), entries[*found].list == Entry::List::files
                                                            ? "path-file-dir-conflict"
                                                            : "empty-dir-not-empty");
                }
            }
            h = fnv_step(h, path[at]);
        }
    }
    return std::nullopt;
}

// One size per chunk digest, then the total size and the count of distinct chunks.
std::optional<ContractError> check_totals(const BuildManifest& m) {
    std::size_t chunk_refs = 0;
    for (const ManifestFile& file : m.files) {
        chunk_refs += file.chunks.size();
    }
    // The first chunk of each digest, in the order met.
    std::vector<const ChunkRef*> distinct;
    distinct.reserve(chunk_refs);
    TextIndex index(chunk_refs,
                    [&](std::uint32_t k) { return std::string_view(distinct[k]->sha256); });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const ManifestFile& file = m.files[i];
        total = file.size > UINT64_MAX - total ? UINT64_MAX : total + file.size;
        for (std::size_t j = 0; j < file.chunks.size(); ++j) {
            const ChunkRef& chunk = file.chunks[j];
            distinct.push_back(&chunk);
            const auto known =
                index.insert(static_cast<std::uint32_t>(distinct.size() - 1), fnv(chunk.sha256));
            if (known) {
                distinct.pop_back();
                if (distinct[*known]->size != chunk.size) {
                    return error_at(chunk_field(i, j, "size"), "chunk-size-mismatch");
                }
            }
        }
    }
    if (m.totalSize > max_file_size) {
        return error_at("totalSize", "size-too-large");
    }
    if (m.totalSize != total) {
        return error_at("totalSize", "total-size-mismatch");
    }
    if (m.chunkCount != distinct.size()) {
        return error_at("chunkCount", "chunk-count-mismatch");
    }
    return std::nullopt;
}

bool is_ancestor_of_some_file(const BuildManifest& m, std::string_view dir) {
    return std::any_of(m.files.begin(), m.files.end(), [&](const ManifestFile& file) {
        return file.path.size() > dir.size() && file.path[dir.size()] == '/' &&
               std::string_view(file.path).starts_with(dir);
    });
}

// The program to start, its working folder and its arguments.
std::optional<ContractError> check_launch(const BuildManifest& m) {
    if (auto e = path_violation(m.launch.exe, "launch.exe")) {
        return e;
    }
    const auto exe = std::find_if(m.files.begin(), m.files.end(),
                                  [&](const ManifestFile& f) { return f.path == m.launch.exe; });
    if (exe == m.files.end()) {
        return error_at("launch.exe", "launch-exe-missing");
    }
    // Windows has no execute permission to require.
    if (!exe->executable && m.platform != contracts::Platform::windows_x64) {
        return error_at("launch.exe", "launch-exe-not-executable");
    }
    const std::string& dir = m.launch.workingDir;
    if (!dir.empty()) {
        if (auto e = path_violation(dir, "launch.workingDir")) {
            return e;
        }
        const bool is_empty_dir =
            std::find(m.emptyDirs.begin(), m.emptyDirs.end(), dir) != m.emptyDirs.end();
        if (!is_empty_dir && !is_ancestor_of_some_file(m, dir)) {
            return error_at("launch.workingDir", "launch-working-dir-missing");
        }
    }
    for (std::size_t i = 0; i < m.launch.args.size(); ++i) {
        if (check_launch_arg(m.launch.args[i])) {
            return error_at(fmt::format("launch.args[{}]", i), "launch-arg-invalid");
        }
    }
    return std::nullopt;
}

Shape make_build_manifest_shape() {
    std::vector<std::string> platforms;
    for (const std::string_view text : json::enumeration<contracts::Platform>.texts) {
        platforms.emplace_back(text);
    }
    Shape chunk = Shape::Object({{"sha256", Shape::String()},
                                 {"offset", Shape::SafeInteger()},
                                 {"size", Shape::SafeInteger()}});
    Shape file = Shape::Object({{"path", Shape::String()},
                                {"size", Shape::SafeInteger()},
                                {"sha256", Shape::String()},
                                {"executable", Shape::Bool()},
                                {"chunks", Shape::Array(std::move(chunk))}});
    return Shape::Object({
        {"format", Shape::String()},
        {"gameId", Shape::String()},
        {"gameSlug", Shape::String()},
        {"buildId", Shape::String()},
        {"version", Shape::String()},
        {"platform", Shape::Enum(std::move(platforms))},
        {"createdAt", Shape::String()},
        {"launch", Shape::Object({{"exe", Shape::String()},
                                  {"args", Shape::Array(Shape::String())},
                                  {"workingDir", Shape::String()}})},
        {"chunking", Shape::Object({{"algo", Shape::String()},
                                    {"min", Shape::SafeInteger()},
                                    {"avg", Shape::SafeInteger()},
                                    {"max", Shape::SafeInteger()}})},
        {"files", Shape::Array(std::move(file))},
        {"emptyDirs", Shape::Array(Shape::String())},
        {"totalSize", Shape::SafeInteger()},
        {"chunkCount", Shape::SafeInteger()},
    });
}

// The record read, with its platform text mapped; nothing for a text outside the list.
std::optional<BuildManifest> with_platform(ReadForm&& form) {
    const auto platform = json::enum_variant<contracts::Platform>(form.platformText);
    if (!platform) {
        return std::nullopt;
    }
    std::optional<BuildManifest> manifest(std::move(static_cast<BuildManifest&>(form)));
    manifest->platform = *platform;
    return manifest;
}

}  // namespace

std::string Entry::field() const {
    return list == List::files ? file_field(index, "path") : fmt::format("emptyDirs[{}]", index);
}

const Shape& build_manifest_shape() {
    static const Shape shape = make_build_manifest_shape();
    return shape;
}

std::expected<BuildManifest, ContractError> parse_build_manifest(const json::Value& payload) {
    if (!contracts::check_shape(build_manifest_shape(), payload)) {
        return std::unexpected(ContractError::invalid_shape());
    }
    auto form = json::from_value<ReadForm>(payload);
    auto manifest = form ? with_platform(std::move(*form)) : std::nullopt;
    if (!manifest) {
        return std::unexpected(ContractError::invalid_shape());
    }
    if (auto e = validate_build_manifest(*manifest)) {
        return std::unexpected(std::move(*e));
    }
    return std::move(*manifest);
}

std::optional<BuildManifest> read_build_manifest_text(std::string_view payload) {
    auto form = json::read<ReadForm>(payload);
    if (!form) {
        return std::nullopt;
    }
    return with_platform(std::move(*form));
}

std::optional<ContractError> validate_build_manifest(const BuildManifest& m) {
    if (m.format != build_manifest_format) {
        return error_at("format", "format-unsupported");
    }
    if (!encoding::is_valid_uuid(m.gameId)) {
        return error_at("gameId", "invalid-uuid");
    }
    if (!encoding::is_valid_slug(m.gameSlug)) {
        return error_at("gameSlug", "invalid-slug");
    }
    if (!encoding::is_valid_uuid(m.buildId)) {
        return error_at("buildId", "invalid-uuid");
    }
    if (!is_valid_version_label(m.version)) {
        return error_at("version", "invalid-version");
    }
    if (!encoding::is_valid_timestamp(m.createdAt)) {
        return error_at("createdAt", "invalid-timestamp");
    }
    if (m.chunking.algo != "fastcdc" || m.chunking.min != 262144 || m.chunking.avg != 1048576 ||
        m.chunking.max != 4194304) {
        return error_at("chunking", "chunking-unsupported");
    }
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        if (auto e = check_file(m, i)) {
            return e;
        }
    }
    for (std::size_t i = 0; i < m.emptyDirs.size(); ++i) {
        if (auto e = check_empty_dir(m, i)) {
            return e;
        }
    }
    if (auto e = check_folded_paths(m)) {
        return e;
    }
    if (auto e = check_totals(m)) {
        return e;
    }
    return check_launch(m);
}

std::optional<ContractError> path_violation(std::string_view path, std::string_view field) {
    if (const auto code = paths::validate_relative_path(path)) {
        return ContractError{std::string(field), std::string(*code)};
    }
    return std::nullopt;
}

std::vector<Entry> collect_entries(const std::vector<ManifestFile>& files,
                                   const std::vector<std::string>& empty_dirs) {
    std::vector<Entry> entries;
    entries.reserve(files.size() + empty_dirs.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        entries.push_back({files[i].path, Entry::List::files, i});
    }
    for (std::size_t i = 0; i < empty_dirs.size(); ++i) {
        entries.push_back({empty_dirs[i], Entry::List::empty_dirs, i});
    }
    return entries;
}

bool check_launch_arg(std::string_view arg) {
    return arg.find('\0') != std::string_view::npos;
}

}  // namespace manifest

// The codecs of the records of manifest.h, compiled once for all their users.
template struct json::RecordCodec<manifest::ChunkRef>;
template struct json::RecordCodec<manifest::ManifestFile>;
template struct json::RecordCodec<manifest::LaunchSpec>;
template struct json::RecordCodec<manifest::Chunking>;
