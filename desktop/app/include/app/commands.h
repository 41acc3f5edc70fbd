// The five command plugins, each built by its `init`; start-up registers them in this order:
// downloads, account, play, update, settings.
#pragma once

#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace commands {

namespace downloads {
shell::Plugin init();
}
namespace account {
shell::Plugin init();
}
namespace play {
shell::Plugin init();
}
namespace update {
shell::Plugin init();
}
namespace settings {
shell::Plugin init();
// An absolute URL with the scheme https and a host.
bool is_https_url(std::string_view text);
}  // namespace settings

}  // namespace commands
