// UpdateError: every failure of the launcher's self-update, with its stable code and the
// sentence the user sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/error_kind.h"
#include "base/error_row.h"

namespace update {

struct UpdateErrorKinds {
    struct Untrusted {
        std::string text;
        bool operator==(const Untrusted&) const = default;
    };
    struct WrongTarget {
        std::string update_target;    // "windows-x64", or a channel text
        std::string launcher_target;  // this launcher's, in the same form
        bool operator==(const WrongTarget&) const = default;
    };
    struct NotNewer {
        std::string version;
        std::string current;
        bool operator==(const NotNewer&) const = default;
    };
    struct Invalid {
        std::string text;
        bool operator==(const Invalid&) const = default;
    };
    struct Mismatch {
        std::string text;
        bool operator==(const Mismatch&) const = default;
    };
    struct Network {
        std::string text;  // the transport's short text, never a URL
        bool operator==(const Network&) const = default;
    };
    struct Server {
        std::uint16_t status = 0;
        bool operator==(const Server&) const = default;
    };
    struct Io {
        std::error_code error;
        bool operator==(const Io&) const = default;
    };
    struct Busy {
        std::string text;
        bool operator==(const Busy&) const = default;
    };
    struct PackageManaged {
        bool operator==(const PackageManaged&) const = default;
    };
    struct Unsupported {
        std::string text;
        bool operator==(const Unsupported&) const = default;
    };
    struct NothingToInstall {
        bool operator==(const NothingToInstall&) const = default;
    };
    struct AlreadyDownloading {
        bool operator==(const AlreadyDownloading&) const = default;
    };
    using Variant =
        std::variant<Untrusted, WrongTarget, NotNewer, Invalid, Mismatch, Network, Server, Io, Busy,
                     PackageManaged, Unsupported, NothingToInstall, AlreadyDownloading>;
    static constexpr base::ErrorRow rows[] = {
        {"untrusted", "Untrusted", "the update isn't signed by a trusted key: {text}"},
        {"wrong-target", "WrongTarget",
         "the update is for {update target}, not this launcher ({launcher target})"},
        {"not-newer", "NotNewer",
         "the update ({version}) isn't newer than this launcher ({current})"},
        {"invalid", "Invalid", "the update is invalid: {text}"},
        {"mismatch", "Mismatch", "the download doesn't match the signed update: {text}"},
        {"network", "Network", "network: {text}"},
        {"server", "Server", "the update server answered {status}"},
        // The system's text, as the core's io failures give it.
        {"io", "Io", "{io text}"},
        {"busy", "Busy", "not now: {text}"},
        {"package-managed", "PackageManaged",
         "this launcher was installed from a package; update it with your package manager"},
        {"unsupported", "Unsupported", "self-update isn't possible here: {text}"},
        {"nothing-to-install", "NothingToInstall", "no update has been downloaded"},
        {"already-downloading", "AlreadyDownloading", "an update is already being downloaded"},
    };
};

// From any one of the kinds, e.g. `UpdateError(UpdateError::Busy{"a game is running"})`.
class UpdateError : public base::ErrorKind<UpdateErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    static UpdateError io(std::error_code error) { return UpdateError(Io{error}); }
    static UpdateError io_errno(int err) {
        return io(std::error_code(err, std::generic_category()));
    }

    // The kind's code: "untrusted", "wrong-target", ..., "already-downloading".
    std::string_view code() const { return row().code; }
    // The sentence for the user, e.g. "the update server answered 503".
    std::string message() const;

    bool operator==(const UpdateError&) const = default;
};

}  // namespace update
