/*
 * Turns the constant tables of context_data into the shell's start-up context, with
 * build_app_context calling release_policy for the policy and taking ownership of the assets it is
 * given.
 */
#include "app/context.h"

#include <string>

#include "app/context_data.h"
#include "files/data_dirs.h"

namespace tovrin_launcher_lib {

shell::Policy release_policy() {
    shell::Policy policy;
    for (const auto& directive : context_data::release_policy) {
        policy.emplace(std::string(directive.name), std::string(directive.sources));
    }
    return policy;
}

shell::AppContext build_app_context(shell::AssetTable assets) {
    std::map<std::string, shell::AccessEntry, std::less<>> allowed;
    const std::vector<std::string> windows(context_data::capability_windows.begin(),
                                           context_data::capability_windows.end());
    for (std::string_view identifier : context_data::allowed_identifiers) {
        // Each identifier gets its own copy of the same window list, so all allowed commands are
        // open to the same windows; an identifier listed twice changes nothing, as emplace keeps
        // the first.
        allowed.emplace(std::string(identifier), shell::AccessEntry{windows});
    }
    shell::AppContext context{std::string(product_name), std::string(data_dirs::app_identifier),
                              std::string(app_version),  shell::AccessList(std::move(allowed)),
                              {"tovrin-launcher"},       std::move(assets),
                              release_policy(),          {}};
    context.window_icon =
        shell::Icon{context_data::window_icon_rgba, context_data::window_icon_size};
    return context;
}

}  // namespace tovrin_launcher_lib
