// The real launcher's command plugins against the access list of the window `main`: every
// plugin command the list allows has a handler, and every command a plugin handles is listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/context.h"
#include "shell/access.h"
#include "shell/plugin.h"

namespace tovrin_launcher_lib {
namespace {

std::string listing(const std::set<std::string>& identifiers) {
    std::string out;
    for (const auto& identifier : identifiers) {
        out += "\n  " + identifier;
    }
    return out;
}

TEST(PluginAccess, EveryListedPluginCommandIsHandledAndEveryHandledOneIsListed) {
    // The plugin set of the launcher, built as start-up builds it.
    const std::vector<shell::Plugin> plugins = {
        commands::downloads::init(), commands::account::init(), commands::play::init(),
        commands::update::init(), commands::settings::init()};

    std::set<std::string> names;
    std::set<std::string> handled;
    for (const shell::Plugin& plugin : plugins) {
        names.insert(plugin.name);
        const auto table = shell::CommandTable::of(plugin.handler);
        ASSERT_TRUE(table.has_value()) << plugin.name << " has no command table";
        for (const std::string& command : table->names()) {
            handled.insert("plugin:" + plugin.name + "|" + command);
        }
    }
    const shell::AppContext context = build_app_context({});
    std::set<std::string> listed;
    for (const auto& [identifier, entry] : context.access.allowed()) {
        const auto id = shell::split_identifier(identifier);
        if (id && names.contains(std::string(id->plugin))) {
            listed.insert(identifier);
        }
    }

    EXPECT_EQ(listed.size(), 52u);
    std::set<std::string> unhandled;
    std::ranges::set_difference(listed, handled, std::inserter(unhandled, unhandled.end()));
    std::set<std::string> unlisted;
    std::ranges::set_difference(handled, listed, std::inserter(unlisted, unlisted.end()));
    EXPECT_TRUE(unhandled.empty()) << "listed without a handler:" << listing(unhandled);
    EXPECT_TRUE(unlisted.empty()) << "handled but not listed:" << listing(unlisted);
}

}  // namespace
}  // namespace tovrin_launcher_lib
