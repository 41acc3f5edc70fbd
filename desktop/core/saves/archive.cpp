// Packing and unpacking save archives; the ZIP container itself is in zip_format, the
// replacing of the files on disk in replace.
#include "saves/archive.h"
#include "saves/failures.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "files/fd_io.h"
#include "json/utf8.h"
#include "path_segments.h"
#include "save_file_io.h"
#include "zip_format.h"

namespace saves {
namespace {

core::CoreError too_large() {
    return core::CoreError::from(failures::too_large);
}

core::CoreError too_many_files() {
    return core::CoreError::from(failures::too_many_files);
}

core::CoreError writer_error(std::string_view reason) {
    return core::CoreError::from(failures::archive_not_written, {reason});
}

core::CoreError invalid_archive(std::string_view reason) {
    return core::CoreError::from(failures::archive_invalid, {reason});
}

// An entry's name as a message may show it: at most 64 bytes, cut on a character boundary, with
// control characters replaced, since the name is the server's text.
std::string shown_name(std::string_view name) {
    constexpr std::size_t most = 64;
    std::string shown;
    std::string_view kept = name;
    if (name.size() > most) {
        std::size_t cut = most;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        kept = name.substr(0, cut);
    }
    for (const char c : kept) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    if (kept.size() < name.size()) {
        shown += "\u2026";
    }
    return shown;
}

std::string unsafe_entry(std::string_view name) {
    if (name.empty()) {
        return "it holds an entry with an empty name";
    }
    return fmt::format("it holds an entry with an unsafe name ({})", shown_name(name));
}

// Why a listed file's name would make an archive that unpack refuses, or nothing when it is fine.
// A listing only finds names that stay below the root, so only these three reasons remain.
std::optional<std::string_view> unpackable(std::string_view path) {
    if (detail::is_safe_relative_name(path)) {
        return std::nullopt;
    }
    if (path.find(':') != std::string_view::npos) {
        return "its name holds ':'";
    }
    if (path.find('\\') != std::string_view::npos) {
        return "its name holds '\\'";
    }
    if (path.size() > max_entry_name_bytes) {
        return "its name is longer than 1,024 bytes";
    }
    return "its name isn't one an archive can hold";
}

bool is_symlink_mode(std::uint32_t mode) {
    return (mode & S_IFMT) == S_IFLNK;
}

// A name that is also a folder of another entry, or that two entries share, could only be half
// written.
std::optional<std::string> file_used_as_folder(const std::vector<UnpackedFile>& files) {
    std::set<std::string_view> names;
    for (const auto& file : files) {
        if (!names.insert(file.name).second) {
            return file.name;
        }
    }
    for (const auto& file : files) {
        for (auto slash = file.name.find('/'); slash != std::string::npos;
             slash = file.name.find('/', slash + 1)) {
            if (names.contains(std::string_view(file.name).substr(0, slash))) {
                return file.name.substr(0, slash);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, core::CoreError> pack(const LocalSaves& saves) {
    return pack_within(saves, max_archive_bytes);
}

std::expected<std::string, core::CoreError> pack_within(const LocalSaves& saves,
                                                        std::uint64_t limit) {
    // Refused before anything is read: an archive of more files could not be read back.
    if (saves.files.size() > zip::max_entries) {
        return std::unexpected(too_many_files());
    }
    // So are files that hold more than unpack takes, however well they compress.
    std::uint64_t total = 0;
    for (const auto& file : saves.files) {
        total += file.size;
        if (total > max_unpacked_bytes) {
            return std::unexpected(too_large());
        }
    }
    // Nor may a name go up that unpack refuses: the revision or backup could never be read back.
    for (const auto& file : saves.files) {
        if (const auto reason = unpackable(file.path)) {
            return std::unexpected(core::CoreError::from(
                failures::unpackable_name, {(saves.root / file.path).string(), *reason}));
        }
    }
    zip::Writer writer;
    std::array<char, 65536> buffer{};
    for (const auto& file : saves.files) {
        auto fd = detail::open_save_file(saves.root / file.path);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        if (auto started = writer.start(file.path); !started) {
            return std::unexpected(writer_error(started.error()));
        }
        for (;;) {
            auto n = fsutil::read_some(fd->get(), buffer);
            if (!n) {
                return std::unexpected(detail::unreadable(saves.root / file.path, n.error()));
            }
            if (*n == 0) {
                break;
            }
            if (auto written = writer.write(std::span(buffer).first(*n)); !written) {
                return std::unexpected(writer_error(written.error()));
            }
            // The archive only grows: once past the limit, reading on is wasted.
            if (writer.size() > limit) {
                return std::unexpected(too_large());
            }
        }
    }
    auto archive = writer.finish();
    if (!archive) {
        return std::unexpected(writer_error(archive.error()));
    }
    if (archive->size() > limit) {
        return std::unexpected(too_large());
    }
    return *std::move(archive);
}

LocalSaves written_listing(const std::filesystem::path& root, std::span<const std::string> include,
                           std::span<const std::string> exclude,
                           const std::vector<UnpackedFile>& files) {
    std::vector<const UnpackedFile*> kept;
    for (const auto& file : files) {
        // As deep as the walk goes: a file in a folder nested deeper is never listed.
        const auto folders = static_cast<std::size_t>(std::ranges::count(file.name, '/'));
        if (folders <= max_walk_depth && walk_filter(include, exclude, file.name)) {
            kept.push_back(&file);
        }
    }
    std::ranges::sort(kept, std::less<>(), &UnpackedFile::name);
    LocalSaves listing{.root = root, .files = {}, .fingerprint = {}};
    std::vector<ContentDigest> contents;
    for (const UnpackedFile* file : kept) {
        listing.files.push_back(SaveFile{file->name, file->data.size(), 0});
        contents.push_back(content_sha256(file->data));
    }
    listing.fingerprint = fingerprint_of(listing.files, contents);
    return listing;
}

std::expected<std::vector<UnpackedFile>, core::CoreError> unpack(std::string_view archive) {
    auto reader = zip::Reader::open(archive);
    if (!reader) {
        return std::unexpected(invalid_archive(reader.error()));
    }
    std::vector<UnpackedFile> files;
    std::uint64_t declared_total = 0;
    for (const auto& entry : reader->entries()) {
        auto compressed = reader->open_entry(entry);
        if (!compressed) {
            return std::unexpected(invalid_archive(compressed.error()));
        }
        const std::string_view raw = entry.raw_name;
        if (raw.ends_with('/') || raw.ends_with('\\')) {
            continue;
        }
        std::string name = json::is_valid_utf8(raw) ? std::string(raw) : zip::cp437_to_utf8(raw);
        if (!detail::is_safe_relative_name(name)) {
            return std::unexpected(invalid_archive(unsafe_entry(name)));
        }
        if (is_symlink_mode(entry.mode)) {
            return std::unexpected(invalid_archive(
                fmt::format("it holds a link where a file belongs ({})", shown_name(name))));
        }
        declared_total += entry.declared_size;
        if (declared_total > max_unpacked_bytes) {
            return std::unexpected(invalid_archive("it unpacks to too much"));
        }
        auto data = reader->read(entry, *compressed);
        if (!data) {
            if (data.error().fault == zip::Reader::ReadFault::wrong_size) {
                return std::unexpected(
                    invalid_archive(fmt::format("entry {} has the wrong size", shown_name(name))));
            }
            return std::unexpected(invalid_archive(
                fmt::format("entry {}: {}", shown_name(name), data.error().reason)));
        }
        files.push_back(UnpackedFile{std::move(name), *std::move(data)});
    }
    if (auto clash = file_used_as_folder(files)) {
        return std::unexpected(
            invalid_archive(fmt::format("it holds more than one entry at {}", shown_name(*clash))));
    }
    return files;
}

}  // namespace saves
