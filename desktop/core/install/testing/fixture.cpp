// Signed builds, installed game folders and staged journals for the install tests.
#include "install_testing/fixture.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "contracts/dev_signing.h"
#include "contracts/encoding.h"
#include "contracts/trust.h"
#include "json/codec.h"
#include "json/reader.h"
#include "json/writer.h"

namespace install::fixture {
namespace {

namespace fs = std::filesystem;

std::string sha(std::string_view bytes) {
    return encoding::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The result carries its own quotes, so the templates below place it after a colon with none
// around it.
std::string json_text(std::string_view text) {
    std::string out;
    json::write_escaped(out, text);
    return out;
}

[[noreturn]] void give_up(std::string_view why) {
    throw std::runtime_error(fmt::format("test fixture: {}", why));
}

}  // namespace

// Pads `n` with zeros to twelve digits: 7 gives 11111111-2222-4333-8444-000000000007.
std::string build_id(int n) {
    return fmt::format("11111111-2222-4333-8444-{:012d}", n);
}

// Writes the entries in the order given, without sorting them or checking paths. `files` must not
// be empty, since its first entry is the launched path, and `chunk_size` must be above zero, or
// the cutting loop would not advance.
std::string manifest_text(std::string_view slug, std::string_view build,
                          const std::vector<BuildFile>& files, std::size_t chunk_size,
                          const std::vector<std::string>& extra_paths,
                          const std::vector<std::string>& empty_dirs) {
    std::vector<std::string> empty_texts;
    for (const std::string& path : empty_dirs) {
        empty_texts.push_back(json_text(path));
    }
    std::vector<std::string> file_texts;
    std::vector<std::string> seen;
    std::uint64_t total = 0;
    for (const BuildFile& file : files) {
        std::vector<std::string> chunks;
        // Ten bytes cut by 4 give offsets 0, 4 and 8 with sizes 4, 4 and 2, as substr stops at the
        // end. An empty file gets no chunks.
        for (std::size_t offset = 0; offset < file.content.size(); offset += chunk_size) {
            const std::string_view piece =
                std::string_view(file.content).substr(offset, chunk_size);
            const std::string digest = sha(piece);
            chunks.push_back(fmt::format(R"({{"sha256": "{}", "offset": {}, "size": {}}})", digest,
                                         offset, piece.size()));
            // A digest is kept once across all files, because chunkCount counts distinct chunks:
            // two files with the same single chunk add 1 to it, while totalSize adds both sizes.
            if (std::find(seen.begin(), seen.end(), digest) == seen.end()) {
                seen.push_back(digest);
            }
        }
        total += file.content.size();
        // The first entry is written as executable even when its flag is unset. Comparing
        // addresses works because `file` is a reference into `files`; a copy would never match.
        file_texts.push_back(fmt::format(
            R"({{"path": {}, "size": {}, "sha256": "{}", "executable": {}, "chunks": [{}]}})",
            json_text(file.path), file.content.size(), sha(file.content),
            file.executable || &file == &files.front() ? "true" : "false",
            fmt::join(chunks, ", ")));
    }
    // Extra paths become empty files after the real ones and leave totalSize and chunkCount
    // unchanged.
    for (const std::string& path : extra_paths) {
        file_texts.push_back(fmt::format(
            R"({{"path": {}, "size": 0, "sha256": "{}", "executable": false, "chunks": []}})",
            json_text(path), sha("")));
    }
    return fmt::format(R"({{
  "format": "tovrin-launcher-build/1",
  "gameId": "{}",
  "gameSlug": {},
  "buildId": "{}",
  "version": "1.0.0",
  "platform": "linux-x64",
  "createdAt": "2026-01-02T03:04:05.678Z",
  "launch": {{"exe": {}, "args": [], "workingDir": ""}},
  "chunking": {{"algo": "fastcdc", "min": 262144, "avg": 1048576, "max": 4194304}},
  "files": [{}],
  "emptyDirs": [{}],
  "totalSize": {},
  "chunkCount": {}
}})",
                       game_id, json_text(slug), build, json_text(files.front().path),
                       fmt::join(file_texts, ", "), fmt::join(empty_texts, ", "), total,
                       seen.size());
}

// Sorts, writes the payload and signs it, then opens the envelope again with the built-in keys.
// The manifest in the result is therefore what the reading code made of the payload, and a payload
// it refuses stops here. `files` must not be empty.
Build make_build(std::string_view slug, std::string_view build, std::vector<BuildFile> files,
                 std::size_t chunk_size, const std::vector<std::string>& empty_dirs) {
    std::sort(files.begin(), files.end(),
              [](const BuildFile& a, const BuildFile& b) { return a.path < b.path; });
    Build result;
    result.files = std::move(files);
    // The launched file is the first one after sorting.
    result.files.front().executable = true;
    const std::string payload =
        manifest_text(slug, build, result.files, chunk_size, {}, empty_dirs);
    auto key = contracts::dev::SigningKey::load(
        contracts::dev::dev_key_path(contracts::EnvelopePurpose::BuildManifest));
    if (!key) {
        give_up(key.error());
    }
    result.envelope = key->envelope(trust::build_manifest_kid, "build-manifest", payload);
    auto opened = contracts::open_build_manifest(
        trust::builtin_trusted_keys(contracts::EnvelopePurpose::BuildManifest), result.envelope);
    if (!opened) {
        give_up(opened.error().message());
    }
    result.manifest = std::move(*opened);
    return result;
}

install::InstalledState installed_state(const Build& build, std::string swap_id) {
    install::InstalledState record;
    record.gameSlug = build.manifest.gameSlug;
    record.gameId = build.manifest.gameId;
    record.buildId = build.manifest.buildId;
    record.version = build.manifest.version;
    record.platform = build.manifest.platform;
    record.envelope = build.envelope;
    record.installedAt = 1767225600;
    record.swapId = std::move(swap_id);
    return record;
}

// Replaces an existing file whole. Binary mode keeps newline bytes unchanged on Windows, and the
// stream closes on return, so the content can be read back at once.
void put_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void install_directly(const fs::path& game, const Build& build) {
    for (const BuildFile& file : build.files) {
        put_file(game / file.path, file.content);
    }
    put_file(game / ".tovrin" / "installed.json",
             json::write(installed_state(build, "1-1-1"), json::Style::pretty));
}

install::Journal stage(const fs::path& game, const Build& next, const Build* installed,
                       const std::string& swap_id) {
    install::Journal journal;
    journal.swapId = swap_id;
    journal.newState = installed_state(next, swap_id);
    for (std::size_t i = 0; i < next.files.size(); ++i) {
        const BuildFile& file = next.files[i];
        const bool unchanged =
            installed != nullptr && std::any_of(installed->files.begin(), installed->files.end(),
                                                [&](const BuildFile& old) {
                                                    return old.path == file.path &&
                                                           old.content == file.content;
                                                });
        if (unchanged) {
            continue;
        }
        // The index keeps apart two files with equal content: entries 0 and 2 get the same digest
        // but end in -0 and -2, so each op has a staged file of its own.
        const std::string staged = fmt::format("staging/files/{}-{}", sha(file.content), i);
        put_file(game / ".tovrin" / staged, file.content);
        std::error_code ec;
        // Asks the disk, not `installed`, and does not follow links, so a dangling link counts as
        // an old file. `ec` is read only after the call has set it.
        const bool had_old =
            fs::symlink_status(game / file.path, ec).type() != fs::file_type::not_found && !ec;
        journal.ops.push_back({file.path, staged, had_old});
    }
    if (installed != nullptr) {
        for (const BuildFile& old : installed->files) {
            // Only the path counts here: a file whose content changed is replaced by its op and
            // must not be removed as well.
            const bool kept = std::any_of(next.files.begin(), next.files.end(),
                                          [&](const BuildFile& f) { return f.path == old.path; });
            if (!kept) {
                journal.removes.push_back(old.path);
            }
        }
        std::sort(journal.removes.begin(), journal.removes.end());
    }
    return journal;
}

std::string content_of(int n, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // For `n` = 1 the bytes start 17, 148, 23 (279 & 0xff). Without the i / 977 term the
        // pattern would repeat every 256 bytes, and full chunks of a multiple of 256 bytes would
        // all share one digest. Values of `n` less than 256 apart give different bytes at each
        // position.
        bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(n) * 17 + i / 977) & 0xff);
    }
    return bytes;
}

}  // namespace install::fixture
