// The codes and sentences of UpdateError.
#include "update/error.h"

#include <fmt/format.h>

#include "common/core_error.h"

namespace update {

std::string_view UpdateError::code() const {
    static constexpr std::string_view codes[] = {"untrusted",
                                                 "wrong-target",
                                                 "not-newer",
                                                 "invalid",
                                                 "mismatch",
                                                 "network",
                                                 "server",
                                                 "io",
                                                 "busy",
                                                 "package-managed",
                                                 "unsupported",
                                                 "nothing-to-install",
                                                 "already-downloading"};
    static_assert(std::size(codes) == std::variant_size_v<Kind>);
    return codes[kind().index()];
}

std::string UpdateError::message() const {
    return visit(
        [](const Untrusted& e) {
            return fmt::format("the update isn't signed by a trusted key: {}", e.text);
        },
        [](const WrongTarget& e) {
            return fmt::format("the update is for {}, not this launcher ({})", e.update_target,
                               e.launcher_target);
        },
        [](const NotNewer& e) {
            return fmt::format("the update ({}) isn't newer than this launcher ({})", e.version,
                               e.current);
        },
        [](const Invalid& e) { return fmt::format("the update is invalid: {}", e.text); },
        [](const Mismatch& e) {
            return fmt::format("the download doesn't match the signed update: {}", e.text);
        },
        [](const Network& e) { return fmt::format("network: {}", e.text); },
        [](const Server& e) { return fmt::format("the update server answered {}", e.status); },
        [](const Io& e) { return core::CoreError::from_io(e.error).message(); },
        [](const Busy& e) { return fmt::format("not now: {}", e.text); },
        [](const PackageManaged&) {
            return std::string(
                "this launcher was installed from a package; update it with your package "
                "manager");
        },
        [](const Unsupported& e) {
            return fmt::format("self-update isn't possible here: {}", e.text);
        },
        [](const NothingToInstall&) { return std::string("no update has been downloaded"); },
        [](const AlreadyDownloading&) {
            return std::string("an update is already being downloaded");
        });
}

}  // namespace update
