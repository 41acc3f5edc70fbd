// DownloadError: codes and sentences of every engine failure.
#include "fetch/error.h"

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "common/core_error.h"

namespace download {
namespace {

// Indexed by the variant's position, in declared order.
constexpr std::array<std::string_view, std::variant_size_v<DownloadError::Kind>> codes{
    "not-signed-in",
    "not-found",
    "network",
    "server",
    "manifest-rejected",
    "wrong-build",
    "unsafe-path",
    "not-enough-space",
    "chunk-corrupt",
    "not-installed",
    "state-unreadable",
    "folder-not-empty",
    "library",
    "unsupported-platform",
    "job-not-found",
    "already-queued",
    "io",
    "paused",
    "cancelled",
    "state-unreadable"};

}  // namespace

DownloadError DownloadError::from(const ChunkSourceError& error) {
    return std::visit([](const auto& variant) { return DownloadError(variant); }, error.kind());
}

DownloadError DownloadError::io(std::error_code ec) {
    // A full disk is the one failure a player can always act on: say so, with the system's text.
    if (ec == std::errc::no_space_on_device) {
        return Io{
            fmt::format("the disk is full, so the game's files could not be written; free "
                        "some space and resume. The system said: {}",
                        core::CoreError::from_io(ec).message())};
    }
    if ((ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
        ec.value() == EDQUOT) {
        return Io{
            fmt::format("the disk quota is used up, so the game's files could not be "
                        "written; free some space and resume. The system said: {}",
                        core::CoreError::from_io(ec).message())};
    }
    return Io{core::CoreError::from_io(ec).message()};
}

std::string DownloadError::code() const {
    return std::string(codes[kind().index()]);
}

std::string DownloadError::message() const {
    return visit(
        [](const NotSignedIn&) -> std::string { return "not signed in"; },
        [](const NotFound&) -> std::string { return "not found or not allowed"; },
        [](const Network& e) { return fmt::format("network: {}", e.text); },
        [](const Server& e) {
            return fmt::format("server {} {}: {}", e.status, e.code, e.message);
        },
        [](const ManifestRejected& e) {
            return fmt::format("manifest rejected: {} at {}", e.code, e.field);
        },
        [](const WrongBuild& e) { return fmt::format("wrong build: {}", e.text); },
        [](const UnsafePath& e) { return fmt::format("unsafe path: {}", e.text); },
        [](const NotEnoughSpace& e) {
            return fmt::format("not enough disk space: need {} bytes, {} free", e.need, e.free);
        },
        [](const ChunkCorrupt& e) { return fmt::format("chunk {} is corrupt", e.text); },
        [](const NotInstalled&) -> std::string { return "game is not installed"; },
        [](const StateUnreadable& e) {
            return fmt::format("install state unreadable: {}", e.text);
        },
        [](const FolderNotEmpty& e) { return fmt::format("folder is not empty: {}", e.text); },
        [](const Library& e) { return e.text; },
        [](const UnsupportedPlatform&) -> std::string { return "platform not supported"; },
        [](const JobNotFound&) -> std::string { return "job not found"; },
        [](const AlreadyQueued&) -> std::string { return "a job for this game is already queued"; },
        [](const Io& e) { return fmt::format("io: {}", e.text); },
        [](const Paused&) -> std::string { return "paused"; },
        [](const Cancelled&) -> std::string { return "cancelled"; },
        [](const StateOfOtherGame& e) {
            return fmt::format("install state unreadable: state is for {}", e.slug);
        });
}

namespace queue {

JobError job_error(const DownloadError& error) {
    return {error.code(), error.message()};
}

}  // namespace queue

}  // namespace download
