// DownloadError: the one error of the download and install engine, twenty variants each with
// a stable kebab-case code and the sentence the user sees, and the conversions into it.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "base/error_kind.h"
#include "base/error_row.h"
#include "fetch/chunk_source.h"
#include "fetch/queue_records.h"

namespace download {

struct DownloadErrorKinds {
    // The chunk source's four failures, with the same data.
    using NotSignedIn = ChunkSourceErrorKinds::NotSignedIn;
    using NotFound = ChunkSourceErrorKinds::NotFound;
    using Network = ChunkSourceErrorKinds::Network;
    using Server = ChunkSourceErrorKinds::Server;
    struct ManifestRejected {
        std::string code;
        std::string field;
        bool operator==(const ManifestRejected&) const = default;
    };
    struct WrongBuild {
        std::string text;
        bool operator==(const WrongBuild&) const = default;
    };
    struct UnsafePath {
        std::string text;
        bool operator==(const UnsafePath&) const = default;
    };
    struct NotEnoughSpace {
        std::uint64_t need = 0;
        std::uint64_t free = 0;
        bool operator==(const NotEnoughSpace&) const = default;
    };
    struct ChunkCorrupt {
        std::string text;  // a chunk's digest, or the manifest path of a wrong assembled file
        bool operator==(const ChunkCorrupt&) const = default;
    };
    struct NotInstalled {
        bool operator==(const NotInstalled&) const = default;
    };
    struct StateUnreadable {
        std::string text;
        bool operator==(const StateUnreadable&) const = default;
    };
    // A readable, trusted state that names another game than the one asked for: the folder
    // holds a different game. Same code and sentence as StateUnreadable, a kind of its own so
    // callers need not match on the text.
    struct StateOfOtherGame {
        std::string slug;  // the game the state names
        bool operator==(const StateOfOtherGame&) const = default;
    };
    struct FolderNotEmpty {
        std::string text;
        bool operator==(const FolderNotEmpty&) const = default;
    };
    struct Library {
        std::string text;
        bool operator==(const Library&) const = default;
    };
    struct UnsupportedPlatform {
        bool operator==(const UnsupportedPlatform&) const = default;
    };
    struct JobNotFound {
        bool operator==(const JobNotFound&) const = default;
    };
    struct AlreadyQueued {
        bool operator==(const AlreadyQueued&) const = default;
    };
    struct Io {
        std::string text;
        bool operator==(const Io&) const = default;
    };
    struct Paused {
        bool operator==(const Paused&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Variant =
        std::variant<NotSignedIn, NotFound, Network, Server, ManifestRejected, WrongBuild,
                     UnsafePath, NotEnoughSpace, ChunkCorrupt, NotInstalled, StateUnreadable,
                     FolderNotEmpty, Library, UnsupportedPlatform, JobNotFound, AlreadyQueued, Io,
                     Paused, Cancelled, StateOfOtherGame>;
    static constexpr base::ErrorRow rows[] = {
        ChunkSourceErrorKinds::rows[0],
        ChunkSourceErrorKinds::rows[1],
        ChunkSourceErrorKinds::rows[2],
        ChunkSourceErrorKinds::rows[3],
        {"manifest-rejected", "ManifestRejected", "manifest rejected: {code} at {field}"},
        {"wrong-build", "WrongBuild", "wrong build: {text}"},
        {"unsafe-path", "UnsafePath", "unsafe path: {text}"},
        {"not-enough-space", "NotEnoughSpace",
         "not enough disk space: need {need} bytes, {free} free"},
        {"chunk-corrupt", "ChunkCorrupt", "chunk {text} is corrupt"},
        {"not-installed", "NotInstalled", "game is not installed"},
        {"state-unreadable", "StateUnreadable", "install state unreadable: {text}"},
        {"folder-not-empty", "FolderNotEmpty", "folder is not empty: {text}"},
        {"library", "Library", "{text}"},
        {"unsupported-platform", "UnsupportedPlatform", "platform not supported"},
        {"job-not-found", "JobNotFound", "job not found"},
        {"already-queued", "AlreadyQueued", "a job for this game is already queued"},
        {"io", "Io", "io: {text}"},
        {"paused", "Paused", "paused"},
        {"cancelled", "Cancelled", "cancelled"},
        {"state-unreadable", "StateOfOtherGame", "install state unreadable: state is for {slug}"},
    };
};

// From any one of the variants, e.g. `DownloadError(DownloadError::NotInstalled{})`.
class DownloadError : public base::ErrorKind<DownloadErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // The chunk source's four failures become the variants of the same names.
    static DownloadError from(const ChunkSourceError& error);
    // An operating-system failure: io with the system's own description.
    static DownloadError io(std::error_code ec);
    static DownloadError io_errno(int err) {
        return io(std::error_code(err, std::generic_category()));
    }

    // The variant's code, whatever its payload: "not-signed-in", "server", "unsafe-path", ...
    std::string code() const;
    // The sentence: "not enough disk space: need 1048576 bytes, 0 free", ...
    std::string message() const;

    bool operator==(const DownloadError&) const = default;
};

namespace queue {

// What a failed job keeps: the error's code and message.
JobError job_error(const DownloadError& error);

}  // namespace queue

}  // namespace download
