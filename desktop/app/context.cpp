#include "app/context.h"

#include <array>
#include <string>

#include "files/data_dirs.h"

namespace tovrin_launcher_lib {
namespace {

using Names = std::string_view;

constexpr Names account[] = {
    "ping", "sign_in",     "cancel_sign_in", "sign_out", "status",  "set_offline_mode",
    "me",   "store_games", "game",           "news",     "library", "claim"};
constexpr Names downloads[] = {"ping",
                               "list_libraries",
                               "add_library",
                               "remove_library",
                               "queue",
                               "enqueue_install",
                               "enqueue_update",
                               "enqueue_repair",
                               "enqueue_uninstall",
                               "pause",
                               "resume",
                               "cancel",
                               "move_job",
                               "set_bandwidth_limit",
                               "installed_games"};
constexpr Names play[] = {"ping",
                          "launch",
                          "running",
                          "force_stop",
                          "get_launch_options",
                          "set_launch_options",
                          "playtime",
                          "saves_status",
                          "resolve_conflict",
                          "save_backups",
                          "restore_backup",
                          "news",
                          "mark_news_read"};
constexpr Names settings[] = {"ping", "get_settings", "set_settings", "library_dir",
                              "open_external"};
constexpr Names update[] = {"ping",
                            "update_status",
                            "check_update",
                            "download_update",
                            "install_and_restart",
                            "get_update_settings",
                            "set_update_settings"};

// The shell's core sets, in the order the core default set names them.
constexpr Names core_path[] = {"basename", "dirname",   "extname", "is_absolute",
                               "join",     "normalize", "resolve", "resolve_directory"};
constexpr Names core_event[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr Names core_window[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};
constexpr Names core_webview[] = {"get_all_webviews", "internal_toggle_devtools",
                                  "webview_position", "webview_size"};
constexpr Names core_app[] = {"bundle_type",       "identifier",      "name",
                              "register_listener", "remove_listener", "supports_multiple_windows",
                              "toolkit_version",   "version"};
constexpr Names core_image[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr Names core_resources[] = {"close"};
constexpr Names core_menu[] = {"append",
                               "create_default",
                               "get",
                               "insert",
                               "is_checked",
                               "is_enabled",
                               "items",
                               "new",
                               "popup",
                               "prepend",
                               "remove",
                               "remove_at",
                               "set_accelerator",
                               "set_as_app_menu",
                               "set_as_help_menu_for_nsapp",
                               "set_as_window_menu",
                               "set_as_windows_menu_for_nsapp",
                               "set_checked",
                               "set_enabled",
                               "set_icon",
                               "set_text",
                               "text"};
constexpr Names core_tray[] = {"get_by_id",
                               "new",
                               "remove_by_id",
                               "set_icon",
                               "set_icon_as_template",
                               "set_icon_with_as_template",
                               "set_menu",
                               "set_show_menu_on_left_click",
                               "set_temp_dir_path",
                               "set_title",
                               "set_tooltip",
                               "set_visible"};

constexpr PluginCommands granted[] = {
    {"account", account},   {"downloads", downloads}, {"play", play},
    {"settings", settings}, {"update", update},       {"path", core_path},
    {"event", core_event},  {"window", core_window},  {"webview", core_webview},
    {"app", core_app},      {"image", core_image},    {"resources", core_resources},
    {"menu", core_menu},    {"tray", core_tray},
};

}  // namespace

std::span<const PluginCommands> granted_commands() {
    return granted;
}

shell::Policy release_policy() {
    // The command channel is the web view's message handler; "ipc:" and its loopback origin
    // name it for hosts that carry it over a scheme instead.
    return shell::Policy{
        {"base-uri", "'none'"},
        {"connect-src", "ipc: http://ipc.localhost"},
        {"default-src", "'none'"},
        {"font-src", "'self'"},
        {"form-action", "'none'"},
        {"frame-src", "'none'"},
        {"img-src", "'self' data: blob: https:"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self'"},
    };
}

shell::AppContext build_app_context(shell::AssetTable assets) {
    std::map<std::string, shell::AccessEntry, std::less<>> allowed;
    for (const PluginCommands& plugin : granted) {
        for (std::string_view command : plugin.commands) {
            std::string identifier = "plugin:";
            identifier += plugin.plugin;
            identifier += '|';
            identifier += command;
            allowed.emplace(std::move(identifier), shell::AccessEntry{{"main"}});
        }
    }
    return shell::AppContext{std::string(product_name), std::string(data_dirs::app_identifier),
                             std::string(app_version),  shell::AccessList(std::move(allowed)),
                             {"tovrin-launcher"},       std::move(assets),
                             release_policy()};
}

}  // namespace tovrin_launcher_lib
