// The plugins whose commands are still to come: each answers `ping` with its own name.
#include "app/commands.h"

namespace commands {
namespace {

shell::Plugin ping_only(std::string name) {
    shell::CommandTable table;
    table.add("ping", shell::Mode::at_once, shell::ping_body(name));
    return shell::Plugin{std::move(name), table.handler(), nullptr, nullptr};
}

}  // namespace

shell::Plugin downloads::init() {
    return ping_only("downloads");
}
shell::Plugin account::init() {
    return ping_only("account");
}
shell::Plugin update::init() {
    return ping_only("update");
}

}  // namespace commands
