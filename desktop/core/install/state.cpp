// Reading, verifying and writing a game folder's installed.json.
#include "install/state.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/core_error.h"
#include "contracts/encoding.h"
#include "contracts/trust.h"
#include "files/answer_within.h"
#include "install/safe_path.h"
#include "json/codec.h"
#include "json/reader.h"
#include "json/record_codec.h"
#include "json/utf8.h"

namespace install {
namespace {

namespace fs = std::filesystem;

// A folder that could not be opened: missing, a link, not a folder, or another failure. The
// descriptor call says ENOTDIR or ELOOP for a link; a look without following it words the
// refusal.
DownloadError folder_error(const fs::path& path, std::error_code ec) {
    // NotInstalled is more than a wording: swap::recover treats it as nothing to recover and
    // reports success.
    if (ec == std::errc::no_such_file_or_directory) {
        return DownloadError::NotInstalled{};
    }
    if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory) {
        // This second look can pass if the entry changed after the failed open. The fixed text
        // below then still yields a refusal.
        if (auto checked = safe_path::check_dir(path); !checked) {
            return checked.error();
        }
        return DownloadError::UnsafePath{fmt::format("{} is a symlink", safe_path::display(path))};
    }
    return DownloadError::io(ec);
}

}  // namespace

// The checks below take their keys as a parameter instead of calling this, so the caller decides
// which keys count.
contracts::TrustedKeys production_keys() {
    return trust::builtin_trusted_keys(contracts::EnvelopePurpose::BuildManifest);
}

// Opens the game folder, then the launcher folder inside it, and returns both descriptors. A
// missing game folder passes check_dir and fails at Dir::open as NotInstalled, even with
// `create_launcher_folder` set: the flag covers the launcher folder alone, so whoever installs
// must create the game folder first.
std::expected<OpenedGame, DownloadError> open_game(const fs::path& game,
                                                   bool create_launcher_folder) {
    if (auto checked = safe_path::check_dir(game); !checked) {
        return std::unexpected(checked.error());
    }
    auto game_dir = Dir::open(game);
    if (!game_dir) {
        return std::unexpected(folder_error(game, game_dir.error()));
    }
    // Walking from the open descriptor ties the launcher folder to the game folder opened above,
    // even if the path is renamed meanwhile.
    auto tovrin = game_dir->walk(launcher_folder, create_launcher_folder);
    if (!tovrin) {
        return std::unexpected(folder_error(game / launcher_folder, tovrin.error()));
    }
    return OpenedGame{game, std::move(*game_dir), std::move(*tovrin)};
}

namespace state {

// Opens the envelope with `keys`, then checks the manifest's paths. Both steps are needed: a
// manifest with a good signature is still refused if it names a file such as
// .tovrin/installed.json. Installed states and fresh builds both pass through here.
std::expected<manifest::BuildManifest, DownloadError> verify_manifest(
    const contracts::TrustedKeys& keys, const contracts::Envelope& envelope) {
    auto opened = contracts::open_build_manifest(keys, envelope);
    if (!opened) {
        const auto& error_of = opened.error();
        // An envelope error has a code but no field, so "envelope" fills the place: a changed
        // signature reads "bad-signature at envelope".
        if (const auto* e = error_of.get_if<contracts::DocumentError::Envelope>()) {
            return std::unexpected(
                DownloadError::ManifestRejected{std::string(e->error.code()), "envelope"});
        }
        // The dereference relies on Update being the one kind left after Envelope and Manifest, so
        // a further kind needs its own branch.
        const auto* m = error_of.get_if<contracts::DocumentError::Manifest>();
        const contracts::ContractError& error =
            m != nullptr ? m->error : error_of.get_if<contracts::DocumentError::Update>()->error;
        return std::unexpected(DownloadError::ManifestRejected{error.code(), error.field()});
    }
    if (auto checked = safe_path::check_manifest_paths(*opened); !checked) {
        return std::unexpected(checked.error());
    }
    return std::move(*opened);
}

// Returns a state only after the file parses, its schema fits, its envelope verifies, and the
// record agrees with the manifest and the expected slug. A missing folder or file is NotInstalled,
// while a file that is there but fails a check before the slug is StateUnreadable.
std::expected<LoadedState, DownloadError> read(const contracts::TrustedKeys& keys,
                                               const fs::path& game,
                                               std::string_view expected_slug) {
    auto opened = open_game(game, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto bytes = opened->tovrin.read(installed_file);
    if (!bytes) {
        // The launcher folder can exist without this file, for example when it holds only a swap
        // journal.
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return std::unexpected(DownloadError::NotInstalled{});
        }
        return std::unexpected(
            DownloadError::StateUnreadable{core::CoreError::from_io(bytes.error()).message()});
    }
    auto record = json::read<install::InstalledState>(*bytes);
    if (!record) {
        return std::unexpected(DownloadError::StateUnreadable{record.error().message()});
    }
    if (record->schema != install::installed_state_schema) {
        return std::unexpected(
            DownloadError::StateUnreadable{fmt::format("schema {}", record->schema)});
    }
    auto manifest = verify_manifest(keys, record->envelope);
    if (!manifest) {
        return std::unexpected(DownloadError::StateUnreadable{manifest.error().message()});
    }
    // These copies lie outside the signed envelope, so an edited build id shows only when compared
    // with the manifest.
    if (manifest->buildId != record->buildId || manifest->gameSlug != record->gameSlug ||
        manifest->platform != record->platform) {
        return std::unexpected(DownloadError::StateUnreadable{"state does not match its manifest"});
    }
    // Checked last, so StateOfOtherGame means a state that is valid in itself but sits in the
    // wrong folder.
    if (record->gameSlug != expected_slug) {
        return std::unexpected(DownloadError::StateOfOtherGame{record->gameSlug});
    }
    return LoadedState{game, std::move(*record), std::move(*manifest)};
}

// In a swap this write is the commit: recover_in drops the backup once the file holds the
// journal's swapId, and rolls back otherwise. Hence apply calls it after the moves are synced.
std::expected<void, DownloadError> write(const Dir& tovrin, const install::InstalledState& record) {
    const std::string bytes = json::write(record, json::Style::pretty);
    if (auto written = tovrin.write_atomic(installed_file, bytes, "state"); !written) {
        return std::unexpected(DownloadError::io(written.error()));
    }
    return {};
}

std::expected<void, DownloadError> write(const fs::path& game,
                                         const install::InstalledState& record) {
    // Runs before anything is created. A game folder that does not exist yet passes.
    if (auto checked = safe_path::check_dir(game); !checked) {
        return std::unexpected(checked.error());
    }
    std::error_code ec;
    {
        // The braces end this guard before open_game runs. If it is refused, create_directories is
        // not called.
        const fsutil::CallInFlight in_flight;
        if (in_flight.refused()) {
            return std::unexpected(DownloadError::io(fsutil::refused_call()));
        }
        fs::create_directories(game, ec);
    }
    if (ec) {
        return std::unexpected(DownloadError::io(ec));
    }
    auto opened = open_game(game, true);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return write(opened->tovrin, record);
}

// Takes the id from any JSON object with a string swapId, without keys or schema check, so
// recovery can use a state that `read` refuses. Each failure gives nullopt, which equals no
// journal's id and so leads to a rollback.
std::optional<std::string> swap_id(const Dir& tovrin) {
    auto bytes = tovrin.read(installed_file);
    if (!bytes) {
        return std::nullopt;
    }
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const json::Value* id = value->find("swapId");
    if (id == nullptr || !id->is_string()) {
        return std::nullopt;
    }
    return std::string(id->as_string());
}

std::optional<std::string> swap_id(const fs::path& game) {
    auto opened = open_game(game, false);
    return opened ? swap_id(opened->tovrin) : std::nullopt;
}

// Looks only at the kind of entry, so a damaged installed.json still counts as existing.
bool exists(const fs::path& game) {
    auto opened = open_game(game, false);
    if (!opened) {
        return false;
    }
    auto st = opened->tovrin.stat(installed_file);
    return st && st->has_value() && S_ISREG((*st)->st_mode);
}

std::optional<InstalledGame> read_game_folder(const contracts::TrustedKeys& keys,
                                              const fs::path& library, std::string_view entry) {
    if (!json::is_valid_utf8(entry) || !encoding::is_valid_slug(entry)) {
        return std::nullopt;
    }
    // The folder name doubles as the expected slug: a copy of star-fox-2 in a folder named
    // "copied" is not listed.
    auto loaded = read(keys, library / entry, entry);
    if (!loaded) {
        return std::nullopt;
    }
    const auto& record = loaded->state;
    // Size and executable come from the verified manifest, the other details from the record. The
    // values are positional and must follow InstalledGame's field order.
    return InstalledGame{record.gameSlug,
                         library,
                         library / entry,
                         record.buildId,
                         record.version,
                         record.channel,
                         record.platform,
                         record.installedAt,
                         loaded->manifest.totalSize.value,
                         loaded->manifest.launch.exe};
}

}  // namespace state

// Verifying alone would accept a genuine manifest of another game, so slug, platform and
// advertised build id are compared too. The first mismatch decides the error.
std::expected<manifest::BuildManifest, DownloadError> check_manifest(
    const contracts::TrustedKeys& keys, const api::CurrentBuildResponse& build,
    std::string_view slug, contracts::Platform platform) {
    auto manifest = state::verify_manifest(keys, build.manifest);
    if (!manifest) {
        return manifest;
    }
    if (manifest->gameSlug != slug) {
        return std::unexpected(
            DownloadError::WrongBuild{fmt::format("manifest is for {}", manifest->gameSlug)});
    }
    if (manifest->platform != platform) {
        return std::unexpected(DownloadError::WrongBuild{"manifest is for another platform"});
    }
    // The advertised id stands beside the envelope, not in it: a manifest of build 1 offered as
    // build 2 is refused.
    if (manifest->buildId != build.buildId) {
        return std::unexpected(DownloadError::WrongBuild{
            fmt::format("manifest is build {}, not {}", manifest->buildId, build.buildId)});
    }
    return manifest;
}

}  // namespace install

// The installed game's codec, compiled once for all its users.
template struct json::RecordCodec<install::InstalledGame>;
