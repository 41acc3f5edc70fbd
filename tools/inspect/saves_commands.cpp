// The cloud-save commands of tovrin-inspect: match a save pattern, expand a save-root
// template, list and fingerprint a save folder, pack and unpack save archives, and name a
// keep-both slot. Refusals print {"code","message"} and exit 1.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "files/fsutil.h"
#include "ipc/command_error.h"
#include "json/json.h"
#include "saves/archive.h"
#include "saves/conflicts.h"
#include "saves/listing.h"
#include "saves/roots.h"

namespace inspect {
namespace {

// The answer of saves-list.
struct SavesListing {
    std::vector<saves::SaveFile> files;
    std::string fingerprint;
};
// The answer of saves-pack; `size` is the length of the archive in bytes, not the sum of the saved
// files.
struct PackedArchive {
    std::string sha256;
    std::uint64_t size = 0;
};
// One line of the saves-unpack answer: the length of the entry's data stands in for the data
// itself.
struct UnpackedEntry {
    std::string name;
    std::uint64_t size = 0;
};

}  // namespace
}  // namespace inspect

// These specialisations have to stand outside namespace inspect, because json::record belongs to
// json, and before the first json::write of their types, because a specialisation must be declared
// before it is used.
template <>
inline constexpr auto json::record<inspect::SavesListing> =
    json::Record{"SavesListing", json::required("files", &inspect::SavesListing::files),
                 json::required("fingerprint", &inspect::SavesListing::fingerprint)};
template <>
inline constexpr auto json::record<inspect::PackedArchive> =
    json::Record{"PackedArchive", json::required("sha256", &inspect::PackedArchive::sha256),
                 json::required("size", &inspect::PackedArchive::size)};
template <>
inline constexpr auto json::record<inspect::UnpackedEntry> =
    json::Record{"UnpackedEntry", json::required("name", &inspect::UnpackedEntry::name),
                 json::required("size", &inspect::UnpackedEntry::size)};

namespace inspect {
namespace {

// Returns the exit code as well, so that a command can end with `return answer(...)`.
template <class T>
int answer(const T& value) {
    std::cout << json::write(value) << "\n";
    return 0;
}

// ROOT [--include P]... [--exclude P]... as the listing takes them.
struct ListingArgs {
    // Views into the command's arguments, valid only as long as those are; the patterns below are
    // copied.
    std::vector<std::string_view> positional;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
};

// Options and positional words may come in any order. The word after an option is taken as its
// pattern whatever it looks like, and the callers check how many positional words remain.
std::expected<ListingArgs, std::string> listing_args(Args args) {
    ListingArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--include" || args[i] == "--exclude") {
            if (i + 1 == args.size()) {
                return std::unexpected(std::string(args[i]) + " takes a PATTERN");
            }
            (args[i] == "--include" ? parsed.include : parsed.exclude).emplace_back(args[i + 1]);
            // Skips the pattern just taken, so that it is not read again as a positional word.
            ++i;
        } else {
            parsed.positional.push_back(args[i]);
        }
    }
    return parsed;
}

// Needs at least one positional word: both callers check the count before they call it.
std::expected<saves::LocalSaves, core::CoreError> list_root(const ListingArgs& parsed) {
    return saves::fingerprint(std::string(parsed.positional[0]), parsed.include, parsed.exclude);
}

}  // namespace

int run_glob(Args args) {
    if (args.size() != 2) {
        return cannot_run("glob takes a PATTERN and a PATH");
    }
    // A path that does not match is an answer too: it prints false and still exits 0.
    std::cout << (saves::glob::matches(args[0], args[1]) ? "true" : "false") << "\n";
    return 0;
}

int run_save_root(Args args) {
    std::optional<std::string_view> template_text;
    std::optional<std::string> home;
    std::optional<std::string> documents;
    std::optional<api::UnityNames> unity;
    bool resolve = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        // True if at least n words follow the current one. An option short of its values falls
        // through to the usage refusal: with TEMPLATE --unity A, i is 1 and 1 + 2 is not below 3,
        // so --unity is not accepted.
        const auto value = [&](std::size_t n) { return i + n < args.size(); };
        if (arg == "--home" && value(1)) {
            home = std::string(args[++i]);
        } else if (arg == "--documents" && value(1)) {
            documents = std::string(args[++i]);
        } else if (arg == "--unity" && value(2)) {
            unity = api::UnityNames{std::string(args[i + 1]), std::string(args[i + 2])};
            // Both names were read by offset without moving i, so step over them here.
            i += 2;
        } else if (arg == "--resolve") {
            resolve = true;
        } else if (!arg.starts_with("--") && !template_text) {
            template_text = arg;
        } else {
            return cannot_run(
                "save-root takes TEMPLATE --home DIR [--documents DIR] [--unity COMPANY PRODUCT] "
                "[--resolve]");
        }
    }
    if (!template_text || !home) {
        return cannot_run("save-root takes TEMPLATE --home DIR");
    }
    // Without --documents the folder is derived from the home: /home/a gives /home/a/Documents.
    // The system is fixed to linux, so templates are expanded by that system's rules.
    const saves::roots::SaveRootDirs dirs{
        *home,
        documents ? std::filesystem::path(*documents) : std::filesystem::path(*home) / "Documents",
        saves::roots::OsKind::linux};
    const auto root = saves::roots::expand(dirs, *template_text, unity);
    if (!root) {
        return refused(root.error());
    }
    // Only --resolve puts the expanded root through check_allowed; without it the expansion is
    // printed as it stands.
    if (resolve) {
        if (auto allowed = saves::roots::check_allowed(dirs, *template_text, *root, {}); !allowed) {
            return refused(allowed.error());
        }
    }
    return answer(root->string());
}

int run_saves_list(Args args) {
    const auto parsed = listing_args(args);
    // The count is looked at only when parsing succeeded, and either failure gives the same usage
    // text.
    if (!parsed || parsed->positional.size() != 1) {
        return cannot_run("saves-list takes ROOT [--include P]... [--exclude P]...");
    }
    const auto listing = list_root(*parsed);
    if (!listing) {
        return refused(listing.error());
    }
    return answer(SavesListing{listing->files, listing->fingerprint});
}

int run_saves_pack(Args args) {
    const auto parsed = listing_args(args);
    if (!parsed || parsed->positional.size() != 2) {
        return cannot_run("saves-pack takes ROOT OUT [--include P]... [--exclude P]...");
    }
    const auto listing = list_root(*parsed);
    if (!listing) {
        return refused(listing.error());
    }
    // Packing works from the listing, so the include and exclude patterns have already been
    // applied. OUT is written only after both steps succeed.
    const auto archive = saves::pack(*listing);
    if (!archive) {
        return refused(archive.error());
    }
    if (auto written = fsutil::write_atomic(std::string(parsed->positional[1]), *archive);
        !written) {
        // A write failure is an I/O error and is turned into a CoreError, so that it prints in the
        // same form as the other refusals.
        return refused(core::CoreError::from_io(written.error()));
    }
    // Hash and size are taken from the bytes in memory, not read back from OUT.
    return answer(PackedArchive{saves::archive_sha256(*archive), archive->size()});
}

int run_saves_unpack(Args args) {
    if (args.size() != 1) {
        return cannot_run("saves-unpack takes one FILE");
    }
    // Input that cannot be read ends in cannot_run, whereas bytes that unpack rejects are a
    // refusal with a code.
    const auto bytes = read_input(args[0]);
    if (!bytes) {
        return cannot_run(bytes.error());
    }
    const auto files = saves::unpack(*bytes);
    if (!files) {
        return refused(files.error());
    }
    // The entries are only reported; this command writes no files.
    std::vector<UnpackedEntry> entries;
    for (const auto& file : *files) {
        entries.push_back(UnpackedEntry{file.name, file.data.size()});
    }
    return answer(entries);
}

int run_keep_both_slot(Args args) {
    std::uint32_t n = 0;
    // The count is tested first, so args[3] exists when it is parsed. N must fit an unsigned
    // 32-bit number: from_chars reports an error for -1, for an empty word and for 4294967296.
    if (args.size() != 4 ||
        std::from_chars(args[3].data(), args[3].data() + args[3].size(), n).ec != std::errc{}) {
        return cannot_run("keep-both-slot takes SLOT DEVICE DATE N");
    }
    return answer(saves::sync::keep_both_slot(args[0], args[1], args[2], n));
}

}  // namespace inspect
