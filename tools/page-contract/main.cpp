// tovrin-page-contract: the command declarations as JSON, for the generators of the access list
// and the page's types:
//   {"plugins": [{"name", "commands": [{"name", "mode", "args", "result"}]}],
//    "types": ["export interface …", …]}
// Argument and answer types are TypeScript text; "types" declares every name they use.
#include <cstdio>
#include <string>
#include <vector>

#include "app/contract.h"
#include "ipc/tagged.h"
#include "json/describe.h"
#include "json/value.h"
#include "json/writer.h"

// A variant's tag is the one text it is written as.
template <ipc::FixedText Text>
struct json::TypeScript<ipc::Tag<Text>> {
    static std::string of(json::Describer&) { return json::detail::quoted(Text.view()); }
};

namespace {

json::Value describe_plugins(json::Describer& describer) {
    json::Array plugins;
    page_contract::for_each_plugin([&](const auto& plugin) {
        json::Array commands;
        plugin.for_each([&](const auto& command) {
            using Declared = std::remove_cvref_t<decltype(command)>;
            json::Object entry;
            entry.insert_or_assign("name", json::Value(command.name));
            entry.insert_or_assign(
                "mode", json::Value(command.mode == shell::Mode::at_once ? "at_once" : "waiting"));
            entry.insert_or_assign(
                "args", json::Value(describer.arguments<typename Declared::Arguments>()));
            entry.insert_or_assign("result",
                                   json::Value(describer.type<typename Declared::Answer>()));
            commands.push_back(json::Value(std::move(entry)));
        });
        json::Object described;
        described.insert_or_assign("name", json::Value(plugin.name));
        described.insert_or_assign("commands", json::Value(std::move(commands)));
        plugins.push_back(json::Value(std::move(described)));
    });
    return json::Value(std::move(plugins));
}

}  // namespace

int main() {
    // The first pass finds the names that stand for several types (a record template's
    // instantiations); the second declares each such template once, as a generic interface.
    json::Describer first;
    (void)describe_plugins(first);
    json::Describer describer(first.ambiguous(), json::Describer::generic_templates);
    json::Value plugins = describe_plugins(describer);

    json::Array types;
    for (const auto& [name, declaration] : describer.declarations()) {
        types.push_back(json::Value(declaration));
    }
    json::Object contract;
    contract.insert_or_assign("plugins", std::move(plugins));
    contract.insert_or_assign("types", json::Value(std::move(types)));
    const std::string text =
        json::write_value(json::Value(std::move(contract)), json::Style::pretty);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
