// For the link-handler test: makes this program's link handler the desktop's default, as the
// launcher's setup step does, so that the test can start it from a folder laid out as an
// AppImage's mount. Exits 0 once the entry is written.
#include <cstdio>
#include <string>

#include "app/deep_links.h"
#include "files/data_dirs.h"
#include "shell_gtk/gtk_host.h"

int main() {
    auto registered = shell::gtk::register_link_handler(
        std::string(data_dirs::app_identifier), tovrin_launcher_lib::deep_link_scheme,
        tovrin_launcher_lib::link_handler_program());
    if (!registered) {
        std::fprintf(stderr, "%s\n", registered.error().c_str());
        return 1;
    }
    return 0;
}
