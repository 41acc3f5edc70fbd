// The command access list of the application's windows and the check every page call passes
// before any plugin code runs: the identifier must be listed for the calling window, and the
// call must come from the main frame of a page served from the application's own scheme.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Where one call comes from, as the host saw it.
struct CallOrigin {
    std::string window_label;
    bool app_scheme = false;  // the page was served from the embedded assets
    bool main_frame = false;  // the call came from the top frame, not an embedded one
};

// One grant: local pages in windows whose label is exactly one of `windows`.
struct AccessEntry {
    std::vector<std::string> windows;
    bool operator==(const AccessEntry&) const = default;
};

class AccessList {
  public:
    AccessList() = default;
    explicit AccessList(std::map<std::string, AccessEntry, std::less<>> allowed)
        : allowed_(std::move(allowed)) {}

    // Nothing, or the refusal "Command {identifier} not allowed by ACL".
    std::expected<void, std::string> check(std::string_view identifier,
                                           const CallOrigin& origin) const;

    const std::map<std::string, AccessEntry, std::less<>>& allowed() const { return allowed_; }

  private:
    std::map<std::string, AccessEntry, std::less<>> allowed_;
};

// "plugin:NAME|COMMAND" split into its two names; none for any other form.
struct CommandId {
    std::string_view plugin;
    std::string_view command;
};
std::expected<CommandId, std::string> split_identifier(std::string_view identifier);

}  // namespace shell
