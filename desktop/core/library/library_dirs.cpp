// libraries.json and the library folder list built from it and the settings.
#include "library/library_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "contracts/encoding.h"
#include "files/fsutil.h"
#include "files/path_lock.h"
#include "files/path_text.h"
#include "files/stall_watch.h"
#include "install/safe_path.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "json/utf8.h"
#include "library/failures.h"
#include "library/marks.h"
#include "library/seen_games.h"

template struct json::RecordCodec<library_dirs::LibrariesFile>;
template struct json::RecordCodec<library_dirs::LibraryFolder>;

namespace library_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_file_bytes = 1 << 20;

DownloadError library_error(std::string text) {
    return DownloadError(DownloadError::Library{std::move(text)});
}

// The path's names, after "/" when it is absolute: "a/b" is not "/a/b".
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    if (path.has_root_directory()) {
        out.emplace_back("/");
    }
    for (const auto& part : path) {
        if (!part.empty() && part != "/") {
            out.push_back(part.string());
        }
    }
    return out;
}

bool same_canonical(const fs::path& a, const fs::path& b) {
    return a == b || components(a) == components(b);
}

// The folder's resolved path, or the path as it is when it can't be resolved, its drive or share
// not answering within the patience included: for the folder a command names.
fs::path resolved(const LibraryDirs& dirs, const fs::path& folder) {
    return fsutil::answer_within(dirs.patience, folder,
                                 [folder] { return fsutil::canonicalize_or_keep(folder); })
        .value_or(folder);
}

// The same within a glance: for a folder of the list that a command only compares with another,
// so that one that doesn't answer holds it up for the glance only.
fs::path glanced(const LibraryDirs& dirs, const fs::path& folder) {
    return fsutil::glance_at(dirs.patience, folder,
                             [folder] { return fsutil::canonicalize_or_keep(folder); })
        .value_or(folder);
}

// A folder of the library folder list as a glance found it.
template <class Extra>
struct Looked {
    fs::path path;               // as the list spells it
    fs::path canon;              // resolved, or as spelled when it didn't answer
    std::optional<Extra> extra;  // what the look found; none when it didn't answer
};

// Every folder of the list glanced at, all at once: its resolved path and `extra(folder)` in one
// touch, so folders that don't answer cost one glance together. A folder that resolves as one
// before it does is left out, as the library folder list leaves it out.
template <class Extra>
auto look_over(const LibraryDirs& dirs, Extra extra)
    -> std::vector<Looked<std::invoke_result_t<Extra&, const fs::path&>>> {
    using Found = std::invoke_result_t<Extra&, const fs::path&>;
    const std::vector<fs::path> folders = configured(dirs);
    auto seen =
        fsutil::glance_each(dirs.patience, folders, [extra](const fs::path& folder) mutable {
            auto canon = fsutil::canonicalize_or_keep(folder);
            return std::pair(std::move(canon), extra(folder));
        });
    std::vector<Looked<Found>> out;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        Looked<Found> looked{folders[i], folders[i], std::nullopt};
        if (seen[i]) {
            looked.canon = std::move(seen[i]->first);
            looked.extra = std::move(seen[i]->second);
        }
        if (std::ranges::none_of(out, [&](const Looked<Found>& before) {
                return same_canonical(before.canon, looked.canon);
            })) {
            out.push_back(std::move(looked));
        }
    }
    return out;
}

// The folders of the list as `look_over` finds them, with nothing more.
std::vector<Looked<bool>> looked_over(const LibraryDirs& dirs) {
    return look_over(dirs, [](const fs::path&) { return true; });
}

std::vector<std::string> slugs_of(const std::vector<install::InstalledGame>& games) {
    std::vector<std::string> slugs;
    for (const auto& game : games) {
        slugs.push_back(game.gameSlug);
    }
    return slugs;
}

DownloadError not_answering(const fs::path& folder) {
    return library_error(base::fill(failures::not_answering.sentence, {folder.string()}));
}

// `inner` lies inside `outer` (both canonical); /a/bc is not inside /a/b.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    const auto in = components(inner);
    const auto out = components(outer);
    return in.size() > out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The file as a list; a file that is not a list of folders is moved aside, and any other
// read failure is an error, so that a change never replaces a list it could not read.
std::expected<std::vector<fs::path>, DownloadError> load_for_change(const LibraryDirs& dirs) {
    auto text = fsutil::read_text(dirs.libraries_file, max_file_bytes);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) {
            return std::vector<fs::path>{};
        }
        if (text.error() != fsutil::FileErrc::invalid_utf8 &&
            text.error() != fsutil::FileErrc::too_large) {
            return std::unexpected(DownloadError::io(text.error()));
        }
    }
    auto file = text ? json::read<LibrariesFile>(*text)
                     : std::expected<LibrariesFile, json::Error>(LibrariesFile{});
    if (!text || !file) {
        fs::path aside = dirs.libraries_file;
        aside += ".corrupt";
        std::error_code ec;
        fs::rename(dirs.libraries_file, aside, ec);
        if (ec) {
            return std::unexpected(DownloadError::io(ec));
        }
        return std::vector<fs::path>{};
    }
    return std::vector<fs::path>(file->extra.begin(), file->extra.end());
}

}  // namespace

namespace {

// The listed folder that `folder` (canonical) already is, or its overlap refusal; none when it
// is new and stands apart from every library folder.
std::optional<std::expected<fs::path, DownloadError>> known_or_overlap(const LibraryDirs& dirs,
                                                                       const fs::path& folder) {
    // A listed folder that doesn't answer is compared as the list spells it (its resolved path
    // when it was added).
    for (const auto& listed : looked_over(dirs)) {
        if (same_canonical(listed.canon, folder)) {
            return listed.path;
        }
        if (lies_inside(folder, listed.canon) || lies_inside(listed.canon, folder)) {
            return std::unexpected(library_error(
                fmt::format("{} overlaps the library {}", folder.string(), listed.path.string())));
        }
    }
    return std::nullopt;
}

// The folders one add creates, removed again unless the add is kept: a refused or failed add
// leaves nothing behind. Only empty folders are removed, so nothing another program put there
// in the meantime is lost.
class CreatedFolders {
  public:
    // Notes the missing folders on the way to `planned` (deepest last), then creates them.
    std::error_code create(const fs::path& planned) {
        for (fs::path at = planned; !at.empty(); at = at.parent_path()) {
            std::error_code ignored;
            if (fs::symlink_status(at, ignored).type() != fs::file_type::not_found) {
                break;
            }
            made_.push_back(at);
        }
        std::error_code ec;
        fs::create_directories(planned, ec);
        return ec;
    }
    void keep() { made_.clear(); }

    CreatedFolders() = default;
    CreatedFolders(const CreatedFolders&) = delete;
    CreatedFolders& operator=(const CreatedFolders&) = delete;
    ~CreatedFolders() {
        // Deepest first; one never made (the creation stopped short of it) is passed over.
        for (const fs::path& folder : made_) {
            if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
                break;
            }
        }
    }

  private:
    std::vector<fs::path> made_;
};

}  // namespace

std::vector<fs::path> load(const LibraryDirs& dirs) {
    auto text = fsutil::read_text(dirs.libraries_file, max_file_bytes);
    if (!text) {
        return {};
    }
    auto file = json::read<LibrariesFile>(*text);
    if (!file) {
        return {};
    }
    return std::vector<fs::path>(file->extra.begin(), file->extra.end());
}

std::expected<void, DownloadError> save(const LibraryDirs& dirs,
                                        const std::vector<fs::path>& extra) {
    LibrariesFile file;
    for (const auto& folder : extra) {
        auto text = fsutil::path_text(folder);
        if (!text) {
            return std::unexpected(library_error(text.error().message()));
        }
        file.extra.push_back(std::move(*text));
    }
    auto written =
        fsutil::write_atomic(dirs.libraries_file, json::write(file, json::Style::pretty));
    if (!written) {
        return std::unexpected(DownloadError::io(written.error()));
    }
    return {};
}

bool same_path(const fs::path& a, const fs::path& b) {
    return same_canonical(a, b);
}

std::string path_key(const fs::path& path) {
    std::string key;
    for (const auto& part : components(path)) {
        if (!key.empty() && key != "/") {
            key += '/';
        }
        key += part;
    }
    return key;
}

std::vector<fs::path> configured(const LibraryDirs& dirs) {
    std::vector<fs::path> list;
    if (dirs.default_folder) {
        list.push_back(*dirs.default_folder);
    }
    for (auto& folder : load(dirs)) {
        if (std::ranges::none_of(list, [&](const fs::path& f) { return same_path(f, folder); })) {
            list.push_back(std::move(folder));
        }
    }
    return list;
}

std::vector<fs::path> resolve_all(const LibraryDirs& dirs) {
    std::vector<fs::path> list;
    for (auto& looked : looked_over(dirs)) {
        list.push_back(std::move(looked.path));
    }
    return list;
}

namespace {

// The folder a path names however it is spelled: resolved as far as it exists, the rest (a ".."
// after a missing folder too) taken as written.
std::expected<fs::path, std::error_code> named_folder(const fs::path& path) {
    std::error_code ec;
    fs::path named = fs::weakly_canonical(path, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    // Spelled with a trailing separator, or a ".." last, it is the folder of its last name.
    return named.has_filename() || named == named.root_path() ? named : named.parent_path();
}

// What the folder the path names is in the list now. A listed folder whose drive is away may
// not resolve, so any spelling of it counts, not only the one the list holds.
Listed listed_as(const LibraryDirs& dirs, const std::string& path) {
    // Refused by the add before anything is looked up.
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
        return Listed::no;
    }
    const auto named = named_folder(path);
    const fs::path canon = resolved(dirs, path);
    const auto looked =
        look_over(dirs, [](const fs::path& listed) { return named_folder(listed); });
    for (const auto& listed : looked) {
        // A listed folder that doesn't answer is compared by the spelling the list holds.
        const auto listed_named = listed.extra ? *listed.extra : listed.path;
        if (same_canonical(listed.canon, canon) ||
            (named && listed_named && same_canonical(*listed_named, *named))) {
            // The default folder, when there is one, is the list's first.
            return dirs.default_folder && same_canonical(looked.front().canon, listed.canon)
                       ? Listed::as_default
                       : Listed::extra;
        }
    }
    return Listed::no;
}

std::expected<fs::path, DownloadError> add_folder(const LibraryDirs& dirs, const std::string& path,
                                                  Listed listed) {
    if (path.empty() || !path.starts_with('/')) {
        return std::unexpected(library_error("the library folder must be an absolute path"));
    }
    // The system would read the path only up to the NUL: another folder than the one asked for.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(library_error("the library folder path contains a NUL character"));
    }
    // Every refusal that can be known before the folder exists comes before anything is
    // created: a refused add leaves no folders behind.
    if (auto safe = install::safe_path::check_dir(path); !safe) {
        return std::unexpected(safe.error());
    }
    const auto named = named_folder(path);
    if (!named) {
        return std::unexpected(DownloadError::io(named.error()));
    }
    const fs::path& planned = *named;
    // A listed folder whose drive is away is not taken as the bare folder under it.
    if (auto allowed = check_add(dirs, planned, listed); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    if (auto known = known_or_overlap(dirs, planned)) {
        return std::move(*known);
    }
    // The planned form: nothing is made for a ".." that the path walks back out of. The system
    // may still resolve the path otherwise (a ".." after a missing folder): whatever fails from
    // here on removes what was made.
    CreatedFolders created;
    if (auto made = created.create(planned)) {
        return std::unexpected(DownloadError::io(made));
    }
    if (auto safe = install::safe_path::check_dir(path); !safe) {
        return std::unexpected(safe.error());
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(path, ec);
    if (ec) {
        return std::unexpected(DownloadError::io(ec));
    }
    if (auto text = fsutil::path_text(folder); !text) {
        // It could not be written to the file or shown; refused before anything is stored.
        return std::unexpected(library_error(text.error().message()));
    }

    // Two changes of the list at once would lose one of them.
    fsutil::PathLock lock(dirs.libraries_file.string());
    if (auto known = known_or_overlap(dirs, folder)) {
        if (known->has_value()) {
            created.keep();
        }
        return std::move(*known);
    }
    auto extra = load_for_change(dirs);
    if (!extra) {
        return std::unexpected(extra.error());
    }
    extra->push_back(folder);
    if (auto saved = save(dirs, *extra); !saved) {
        return std::unexpected(saved.error());
    }
    created.keep();
    return folder;
}

}  // namespace

std::expected<fs::path, DownloadError> add(const LibraryDirs& dirs, const std::string& path) {
    // The folder to add is looked at, made and resolved in the steps below: one whose drive or
    // share doesn't answer is refused first, within the patience.
    if (path.starts_with('/') && path.find('\0') == std::string::npos) {
        const fs::path asked(path);
        if (!fsutil::answer_within(dirs.patience, asked, [asked] { return named_folder(asked); })) {
            return std::unexpected(not_answering(asked));
        }
    }
    const Listed listed = listed_as(dirs, path);
    auto added = add_folder(dirs, path, listed);
    if (added) {
        // Added again, it is the user's library as it stands now.
        mark(dirs, *added, listed);
    }
    return added;
}

namespace {

// The entry of the extra folders that `path` (resolved: `canon`) names: by its spelling first,
// else each folder resolved, all at once, within a glance.
std::vector<fs::path>::iterator entry_named(const LibraryDirs& dirs, std::vector<fs::path>& extra,
                                            const std::string& path, const fs::path& canon) {
    auto entry = std::ranges::find_if(
        extra, [&](const fs::path& f) { return same_path(f, path) || same_path(f, canon); });
    if (entry == extra.end()) {
        const auto canons = fsutil::glance_each(dirs.patience, extra, [](const fs::path& f) {
            return fsutil::canonicalize_or_keep(f);
        });
        for (std::size_t i = 0; i < canons.size() && entry == extra.end(); ++i) {
            if (same_canonical(canons[i].value_or(extra[i]), canon)) {
                entry = extra.begin() + static_cast<std::ptrdiff_t>(i);
            }
        }
    }
    return entry;
}

}  // namespace

std::expected<void, DownloadError> remove(const LibraryDirs& dirs, const std::string& path,
                                          const std::function<bool(const fs::path&)>& in_use) {
    // A path with a NUL names no folder: resolved, it would stop at the NUL and match another.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(library_error("not a library"));
    }
    const fs::path canon = resolved(dirs, path);
    if (dirs.default_folder && (same_path(*dirs.default_folder, path) ||
                                same_canonical(glanced(dirs, *dirs.default_folder), canon))) {
        return std::unexpected(library_error("the default library cannot be removed"));
    }
    fs::path folder;
    {
        fsutil::PathLock lock(dirs.libraries_file.string());
        auto extra = load_for_change(dirs);
        if (!extra) {
            return std::unexpected(extra.error());
        }
        auto entry = entry_named(dirs, *extra, path, canon);
        if (entry == extra->end()) {
            return std::unexpected(library_error("not a library"));
        }
        folder = *entry;
    }
    // Whether games are installed there can't be told while it doesn't answer. Looked at without
    // the list's lock: a folder that doesn't answer holds up no change of another folder.
    const auto games = fsutil::answer_within(
        dirs.patience, folder, [dirs, folder] { return installed_games_in(dirs, folder).size(); });
    if (!games) {
        return std::unexpected(not_answering(folder));
    }
    if (*games != 0) {
        return std::unexpected(library_error("games are installed there; uninstall them first"));
    }
    fsutil::PathLock lock(dirs.libraries_file.string());
    auto extra = load_for_change(dirs);
    if (!extra) {
        return std::unexpected(extra.error());
    }
    // As the list spelled it when it was looked at: a removal meanwhile leaves nothing to remove.
    const auto entry = std::ranges::find(*extra, folder);
    if (entry == extra->end()) {
        return std::unexpected(library_error("not a library"));
    }
    if (in_use && in_use(*entry)) {
        return std::unexpected(library_error("a download is queued there"));
    }
    extra->erase(entry);
    // Its mark's record stays: a job queued there before still finds its drive away, while
    // adding the folder again takes it as it stands then.
    return save(dirs, *extra);
}

std::optional<fs::path> find(const LibraryDirs& dirs, const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // The default folder as the settings spell it is always the list's first: a job into it
    // touches no other folder, any of which may be on a drive that doesn't answer.
    if (dirs.default_folder && same_canonical(*dirs.default_folder, fs::path(path))) {
        return dirs.default_folder;
    }
    // As the list spells it: nothing is looked at.
    for (const auto& folder : configured(dirs)) {
        if (same_path(folder, path)) {
            return folder;
        }
    }
    const fs::path canon = resolved(dirs, path);
    for (const auto& listed : looked_over(dirs)) {
        if (same_canonical(listed.canon, canon)) {
            return listed.path;
        }
    }
    return std::nullopt;
}

std::vector<LibraryFolder> listing(const LibraryDirs& dirs) {
    // Its space and its games in the look at each folder: a folder that doesn't answer within the
    // glance is listed as such, with the games last recorded there, and those that don't cost one
    // glance together.
    const auto looked = look_over(dirs, [dirs](const fs::path& folder) {
        return std::pair(fsutil::disk_space(folder), slugs_of(installed_games_in(dirs, folder)));
    });
    const SeenGames seen = load_seen(dirs);
    std::vector<std::pair<fs::path, std::vector<std::string>>> found;
    std::vector<LibraryFolder> out;
    for (const auto& folder : looked) {
        LibraryFolder entry;
        entry.path = folder.path;
        // The default folder, when there is one, is the list's first.
        entry.isDefault = dirs.default_folder && same_canonical(folder.canon, looked.front().canon);
        if (folder.extra) {
            entry.availableBytes = folder.extra->first.available;
            entry.totalBytes = folder.extra->first.total;
            entry.games = folder.extra->second.size();
            found.emplace_back(folder.path, folder.extra->second);
        } else {
            entry.notAnswering = true;
            entry.games = seen_in(seen, folder.path).value_or(std::vector<std::string>{}).size();
        }
        out.push_back(std::move(entry));
    }
    record_listed(dirs, found);
    return out;
}

namespace {

using ReadGame = std::function<std::optional<install::InstalledGame>(const fs::path& library,
                                                                     std::string_view entry)>;

std::vector<install::InstalledGame> games_in(const fs::path& folder, const ReadGame& read_game) {
    std::vector<install::InstalledGame> games;
    std::error_code ec;
    // Each step of the listing is a drive call: refused once the touch is given up.
    const auto step = [&ec](auto call) {
        const fsutil::CallInFlight in_flight;
        if (in_flight.refused()) {
            ec = fsutil::refused_call();
            return false;
        }
        return call();
    };
    fs::directory_iterator it;
    step([&] {
        it = fs::directory_iterator(folder, ec);
        return true;
    });
    if (ec) {
        return games;
    }
    for (; it != fs::directory_iterator(); step([&] {
             it.increment(ec);
             return true;
         })) {
        if (ec) {
            break;
        }
        fsutil::answered();
        // By the entry's own type: a link to a game folder is not a game of this library.
        std::error_code type_ec;
        if (!step([&] { return it->is_directory(type_ec) && !it->is_symlink(type_ec); })) {
            if (ec) {
                break;
            }
            continue;
        }
        if (auto game = read_game(folder, it->path().filename().string())) {
            games.push_back(std::move(*game));
        }
    }
    std::ranges::sort(games, {}, &install::InstalledGame::gameSlug);
    return games;
}

}  // namespace

std::optional<install::InstalledGame> InstalledCache::read(const contracts::TrustedKeys& keys,
                                                           const fs::path& library,
                                                           std::string_view entry) {
    if (!json::is_valid_utf8(entry) || !encoding::is_valid_slug(entry)) {
        return std::nullopt;
    }
    const fs::path game = library / entry;
    auto opened = install::open_game(game, false);
    if (!opened) {
        return std::nullopt;
    }
    auto st = opened->tovrin.stat(install::state::installed_file);
    if (!st || !st->has_value() || !S_ISREG((*st)->st_mode)) {
        return std::nullopt;
    }
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const Identity identity{(*st)->st_dev, (*st)->st_ino, (*st)->st_size, ns((*st)->st_mtim),
                            ns((*st)->st_ctim)};
    const std::string key = game.string();
    {
        std::lock_guard lock(mutex_);
        if (auto found = entries_.find(key);
            found != entries_.end() && found->second.identity == identity) {
            return found->second.game;
        }
    }
    // Read after the identity was taken: what is kept is never older than its identity.
    auto read = install::state::read_game_folder(keys, library, entry);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= max_entries && !entries_.contains(key)) {
        entries_.clear();
    }
    entries_.insert_or_assign(key, Entry{identity, read});
    return read;
}

std::vector<install::InstalledGame> installed_games_in(const contracts::TrustedKeys& keys,
                                                       const fs::path& folder) {
    return games_in(folder, [&](const fs::path& library, std::string_view entry) {
        return install::state::read_game_folder(keys, library, entry);
    });
}

std::vector<install::InstalledGame> installed_games_in(const LibraryDirs& dirs,
                                                       const fs::path& folder) {
    if (!dirs.cache) {
        return installed_games_in(dirs.keys, folder);
    }
    return games_in(folder, [&](const fs::path& library, std::string_view entry) {
        return dirs.cache->read(dirs.keys, library, entry);
    });
}

std::vector<install::InstalledGame> installed_games(const LibraryDirs& dirs) {
    // A folder that doesn't answer within the glance shows none of its games meanwhile; the
    // folders are looked at all at once, so those that don't cost one glance together.
    std::vector<install::InstalledGame> all;
    std::vector<std::pair<fs::path, std::vector<std::string>>> found;
    for (auto& folder : look_over(
             dirs, [dirs](const fs::path& folder) { return installed_games_in(dirs, folder); })) {
        if (folder.extra) {
            found.emplace_back(folder.path, slugs_of(*folder.extra));
            std::ranges::move(*folder.extra, std::back_inserter(all));
        }
    }
    record_listed(dirs, found);
    return all;
}

namespace {

// The game in `folder`, read through the store's cache when it has one.
std::optional<install::InstalledGame> game_in(const LibraryDirs& dirs, const fs::path& folder,
                                              const std::string& slug) {
    return dirs.cache ? dirs.cache->read(dirs.keys, folder, slug)
                      : install::state::read_game_folder(dirs.keys, folder, slug);
}

}  // namespace

std::optional<install::InstalledGame> find_installed(const LibraryDirs& dirs,
                                                     std::string_view slug) {
    // Every folder asked at once; the first in the list's order that holds the game answers.
    auto found = fsutil::answer_each(dirs.patience, resolve_all(dirs),
                                     [dirs, slug = std::string(slug)](const fs::path& folder) {
                                         return game_in(dirs, folder, slug);
                                     });
    for (auto& game : found) {
        if (game && *game) {
            return std::move(*game);
        }
    }
    return std::nullopt;
}

std::expected<std::optional<install::InstalledGame>, DownloadError> locate(const LibraryDirs& dirs,
                                                                           std::string_view slug) {
    const std::string wanted(slug);
    auto read = [dirs, wanted](const fs::path& folder) { return game_in(dirs, folder, wanted); };
    const SeenGames seen = load_seen(dirs);
    // Each folder with its place in the list.
    std::vector<std::pair<std::size_t, fs::path>> ruled_out;
    std::vector<std::pair<std::size_t, fs::path>> looked_at;
    const auto folders = configured(dirs);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto games = seen_in(seen, folders[i]);
        const bool rules_out = games && std::ranges::find(*games, wanted) == games->end();
        (rules_out ? ruled_out : looked_at).emplace_back(i, folders[i]);
    }
    const auto paths = [](const auto& placed) {
        std::vector<fs::path> out;
        for (const auto& [place, folder] : placed) {
            out.push_back(folder);
        }
        return out;
    };
    // The folders the records rule out are only glanced at, all at once: one that answers at all,
    // however slowly (a share that answers each call within the glance), is looked at to the end,
    // so a game put there by other means since is found; one silent for the glance (a stopped
    // share) is taken as its record says, and costs that glance.
    const auto glanced = fsutil::glance_each(dirs.patience, paths(ruled_out), read);
    std::optional<install::InstalledGame> found;
    for (std::size_t i = 0; i < ruled_out.size() && !found; ++i) {
        if (glanced[i] && *glanced[i]) {
            record_game(dirs, ruled_out[i].second, wanted, true);
            found = *glanced[i];
            // Only the folders before it in the list may still come first.
            std::erase_if(looked_at,
                          [&](const auto& placed) { return placed.first > ruled_out[i].first; });
        }
    }
    const auto looked = paths(looked_at);
    std::expected<std::optional<install::InstalledGame>, DownloadError> located = found;
    fsutil::answer_in_order(dirs.patience, looked, read, [&](std::size_t i, auto answer) {
        if (!answer) {
            // It may hold the game: not taken as not installed while it doesn't answer.
            located = std::unexpected(not_answering(looked[i]));
            return true;
        }
        record_game(dirs, looked[i], wanted, answer->has_value());
        if (!*answer) {
            return false;
        }
        located = std::move(*answer);
        return true;
    });
    return located;
}

}  // namespace library_dirs
