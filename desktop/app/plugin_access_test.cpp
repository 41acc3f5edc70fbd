// The real launcher's command plugins against their declarations and the access list of the
// window `main`: the declared, the handled and the listed plugin commands are one set.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/context.h"
#include "app/contract.h"
#include "shell/access.h"
#include "shell/plugin.h"

namespace tovrin_launcher_lib {
namespace {

// Puts each identifier on its own indented line after a line break, so the text can follow the
// colon of a failure message; an empty set gives an empty string.
std::string listing(const std::set<std::string>& identifiers) {
    std::string out;
    for (const auto& identifier : identifiers) {
        out += "\n  " + identifier;
    }
    return out;
}

TEST(PluginAccess, DeclaredHandledAndListedCommandsAreOneSet) {
    // The plugin set of the launcher, built as start-up builds it.
    const std::vector<shell::Plugin> plugins = {
        commands::downloads::init(), commands::account::init(), commands::play::init(),
        commands::update::init(), commands::settings::init()};

    std::set<std::string> names;
    std::set<std::string> handled;
    for (const shell::Plugin& plugin : plugins) {
        names.insert(plugin.name);
        // The assertion ends the test here when there is no table, because the loop below
        // dereferences it.
        const auto table = shell::CommandTable::of(plugin.handler);
        ASSERT_TRUE(table.has_value()) << plugin.name << " has no command table";
        for (const std::string& command : table->names()) {
            // Builds the same form as the declared and listed identifiers, so the sets compare as
            // plain strings: get_settings of the plugin settings becomes
            // plugin:settings|get_settings.
            handled.insert("plugin:" + plugin.name + "|" + command);
        }
    }
    const shell::AppContext context = build_app_context({});
    std::set<std::string> listed;
    for (const auto& [identifier, entry] : context.access.allowed()) {
        const auto id = shell::split_identifier(identifier);
        // Skips entries that do not split and entries of plugins outside the set above; otherwise
        // they would be reported as listed without a handler.
        if (id && names.contains(std::string(id->plugin))) {
            listed.insert(identifier);
        }
    }

    const auto all = page_contract::identifiers();
    const std::set<std::string> declared(all.begin(), all.end());
    // The set drops repeats, so the sizes differ exactly when an identifier occurs twice.
    EXPECT_EQ(declared.size(), all.size()) << "a command is declared twice";
    std::set<std::string> undeclared;
    // Each difference goes one way only, so every pair needs two. Both pairs share the handled
    // set, so four empty results make all three sets equal. The algorithm needs sorted input,
    // which std::set gives.
    std::ranges::set_difference(handled, declared, std::inserter(undeclared, undeclared.end()));
    std::set<std::string> unserved;
    std::ranges::set_difference(declared, handled, std::inserter(unserved, unserved.end()));
    EXPECT_TRUE(undeclared.empty()) << "handled but not declared:" << listing(undeclared);
    EXPECT_TRUE(unserved.empty()) << "declared without a handler:" << listing(unserved);
    std::set<std::string> unhandled;
    std::ranges::set_difference(listed, handled, std::inserter(unhandled, unhandled.end()));
    std::set<std::string> unlisted;
    std::ranges::set_difference(handled, listed, std::inserter(unlisted, unlisted.end()));
    EXPECT_TRUE(unhandled.empty()) << "listed without a handler:" << listing(unhandled);
    EXPECT_TRUE(unlisted.empty()) << "handled but not listed:" << listing(unlisted);
}

}  // namespace
}  // namespace tovrin_launcher_lib
