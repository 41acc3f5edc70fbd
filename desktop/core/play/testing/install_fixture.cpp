// Installed game folders signed with the development key.
#include "play_testing/install_fixture.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "contracts/dev_signing.h"
#include "contracts/encoding.h"
#include "contracts/trust.h"
#include "install/state.h"
#include "json/json.h"

namespace play::fixture {
namespace fs = std::filesystem;
namespace {

// 1 MiB. Files are cut at fixed multiples of this, whatever their content.
constexpr std::size_t chunk_size = 1 << 20;

std::string sha(std::string_view bytes) {
    return encoding::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct File {
    std::string path;
    std::string content;
    bool executable = false;
};

// Reads every regular file under `dir` into memory and appends the folders with nothing in them to
// `empty_dirs`. Directory iteration has no set order, so both lists are sorted at the end; the
// same folder then gives the same manifest text.
std::expected<std::vector<File>, std::string> read_files(const fs::path& dir,
                                                         std::vector<std::string>& empty_dirs) {
    std::vector<File> files;
    std::error_code ec;
    // An error while opening or advancing ends the loop and stays in `ec`, which is checked after
    // it; a partial list is never returned.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        // Only the entry at the top level matches, as `rel` is the path from `dir`: "bin/.tovrin"
        // would be listed. Without disabling recursion the folder's contents would still be
        // visited.
        if (rel == ".tovrin") {
            it.disable_recursion_pending();
            continue;
        }
        // Looks at the entry itself and not at a link's target, so symlinks are neither folders
        // nor regular files here and are left out.
        const auto status = it->symlink_status();
        if (fs::is_directory(status)) {
            // A folder with content isn't recorded; the paths of the files in it already imply it.
            if (fs::is_empty(it->path())) {
                empty_dirs.push_back(rel);
            }
            continue;
        }
        if (!fs::is_regular_file(status)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Only the owner's execute bit decides; the values of std::filesystem's permissions match
        // the POSIX mode bits.
        const bool executable = (static_cast<unsigned>(status.permissions()) & S_IXUSR) != 0;
        files.push_back(File{rel, bytes.str(), executable});
    }
    if (ec) {
        return std::unexpected(fmt::format("can't list {}: {}", dir.string(), ec.message()));
    }
    std::ranges::sort(files, {}, &File::path);
    std::ranges::sort(empty_dirs);
    return files;
}

// Builds the JSON text that gets signed. Apart from constants, it depends only on the spec and the
// two lists, so equal input gives equal text.
std::string manifest_payload(const InstallSpec& spec, const std::vector<File>& files,
                             const std::vector<std::string>& empty_dirs) {
    json::Array file_list;
    // Holds each chunk digest once, for chunkCount. Two files with the same five bytes add 10 to
    // the total size but only 1 to that count.
    std::set<std::string> distinct;
    std::uint64_t total = 0;
    for (const File& file : files) {
        json::Array chunks;
        // A file of 2.5 MiB gives offsets 0, 1048576 and 2097152, the last piece being 524288
        // bytes. An empty file gets an empty chunk list and the digest of no bytes.
        for (std::size_t offset = 0; offset < file.content.size(); offset += chunk_size) {
            const auto piece = std::string_view(file.content).substr(offset, chunk_size);
            const std::string digest = sha(piece);
            distinct.insert(digest);
            json::Object chunk;
            chunk.insert_or_assign("sha256", json::Value(digest));
            chunk.insert_or_assign("offset", json::Value(offset));
            chunk.insert_or_assign("size", json::Value(piece.size()));
            chunks.push_back(json::Value(std::move(chunk)));
        }
        total += file.content.size();
        json::Object entry;
        entry.insert_or_assign("path", json::Value(file.path));
        entry.insert_or_assign("size", json::Value(file.content.size()));
        entry.insert_or_assign("sha256", json::Value(sha(file.content)));
        entry.insert_or_assign("executable", json::Value(file.executable));
        entry.insert_or_assign("chunks", json::Value(std::move(chunks)));
        file_list.push_back(json::Value(std::move(entry)));
    }
    json::Array args;
    for (const auto& arg : spec.args) {
        args.push_back(json::Value(arg));
    }
    json::Array dirs;
    for (const auto& d : empty_dirs) {
        dirs.push_back(json::Value(d));
    }
    json::Object launch;
    launch.insert_or_assign("exe", json::Value(spec.exe));
    launch.insert_or_assign("args", json::Value(std::move(args)));
    launch.insert_or_assign("workingDir", json::Value(spec.workingDir));
    json::Object chunking;
    chunking.insert_or_assign("algo", json::Value("fastcdc"));
    chunking.insert_or_assign("min", json::Value(262144));
    // Equals chunk_size, so each full piece cut above has the stated average size.
    chunking.insert_or_assign("avg", json::Value(1048576));
    chunking.insert_or_assign("max", json::Value(4194304));
    json::Object m;
    m.insert_or_assign("format", json::Value("tovrin-launcher-build/1"));
    m.insert_or_assign("gameId", json::Value(spec.gameId));
    m.insert_or_assign("gameSlug", json::Value(spec.slug));
    m.insert_or_assign("buildId", json::Value("11111111-2222-4333-8444-000000000001"));
    m.insert_or_assign("version", json::Value("1.0.0"));
    m.insert_or_assign("platform", json::Value("linux-x64"));
    m.insert_or_assign("createdAt", json::Value("2026-01-02T03:04:05.678Z"));
    m.insert_or_assign("launch", json::Value(std::move(launch)));
    m.insert_or_assign("chunking", json::Value(std::move(chunking)));
    m.insert_or_assign("files", json::Value(std::move(file_list)));
    m.insert_or_assign("emptyDirs", json::Value(std::move(dirs)));
    m.insert_or_assign("totalSize", json::Value(total));
    m.insert_or_assign("chunkCount", json::Value(distinct.size()));
    return json::write_value(json::Value(std::move(m)), json::Style::pretty);
}

}  // namespace

// The game's files must be in `dir` before the call, because the manifest records their sizes and
// digests as they are now; later edits make it disagree with the folder. Any failure returns its
// message, and nothing is written to the folder before the last step.
std::expected<void, std::string> install_folder(const fs::path& dir, const InstallSpec& spec) {
    std::vector<std::string> empty_dirs;
    auto files = read_files(dir, empty_dirs);
    if (!files) {
        return std::unexpected(files.error());
    }
    const std::string payload = manifest_payload(spec, *files, empty_dirs);
    auto key = contracts::dev::SigningKey::load(
        contracts::dev::dev_key_path(contracts::EnvelopePurpose::BuildManifest));
    if (!key) {
        return std::unexpected(key.error());
    }
    ::state::InstalledState record;
    record.envelope = key->envelope(trust::build_manifest_kid, "build-manifest", payload);
    // Opens the envelope just signed with the built-in trusted keys, so a development key they
    // don't accept fails here rather than in the test that uses the folder. The build id, version
    // and platform below are taken from this opened manifest, which keeps the record in step with
    // it.
    auto opened = contracts::open_build_manifest(
        trust::builtin_trusted_keys(contracts::EnvelopePurpose::BuildManifest), record.envelope);
    if (!opened) {
        return std::unexpected(opened.error().message());
    }
    record.gameSlug = spec.slug;
    record.gameId = spec.gameId;
    record.buildId = opened->buildId;
    record.version = opened->version;
    record.channel = spec.channel;
    record.platform = opened->platform;
    // A constant, like the swap id below, so repeated runs record the same values.
    record.installedAt = 1767225600;
    record.swapId = "1-1-1";
    if (auto written = install::state::write(dir, record); !written) {
        return std::unexpected(written.error().message());
    }
    return {};
}

}  // namespace play::fixture
