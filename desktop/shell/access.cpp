/*
 * Decides whether a call may run, and splits its identifier into plugin and command. `check`
 * passes a call only if both origin flags hold, the identifier is listed exactly and the calling
 * window is named in its entry; every refusal gives the same text.
 */
#include "shell/access.h"

#include <algorithm>

#include <fmt/format.h>

namespace shell {

std::expected<void, std::string> AccessList::check(std::string_view identifier,
                                                   const CallOrigin& origin) const {
    const auto refused = [&] {
        return std::unexpected(fmt::format("Command {} not allowed by ACL", identifier));
    };
    if (!origin.app_scheme || !origin.main_frame) {
        return refused();
    }
    const auto found = allowed_.find(identifier);
    if (found == allowed_.end()) {
        return refused();
    }
    const auto& windows = found->second.windows;
    if (std::find(windows.begin(), windows.end(), origin.window_label) == windows.end()) {
        return refused();
    }
    return {};
}

std::expected<CommandId, std::string> split_identifier(std::string_view identifier) {
    constexpr std::string_view prefix = "plugin:";
    const auto bar = identifier.find('|');
    if (!identifier.starts_with(prefix) || bar == std::string_view::npos) {
        return std::unexpected(fmt::format("Command {} not found", identifier));
    }
    // The prefix holds no '|', so `bar` is at least 7 and the length cannot wrap. In
    // "plugin:demo|ping" the bar is at 11: 4 characters from 7 give "demo", and "ping" starts at
    // 12.
    return CommandId{identifier.substr(prefix.size(), bar - prefix.size()),
                     identifier.substr(bar + 1)};
}

}  // namespace shell
