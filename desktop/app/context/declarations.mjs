// The built-in configuration as declarations: the five plugins' commands (generated from the
// command declarations), the shell's nine core sets the window `main` is granted, the page's two
// policies, and the manifests the context names. gen_context.mjs turns them into C++.
import { pluginCommands } from "./plugins.gen.mjs";


// The plugins' own sets come from the command declarations (plugins.gen.mjs).
export const ownPlugins = pluginCommands;

// The core default set: its nine sets in order, each with the commands it allows.
export const coreSets = {
  "core:path:default": ["basename", "dirname", "extname", "is_absolute", "join", "normalize",
                        "resolve", "resolve_directory"],
  "core:event:default": ["emit", "emit_to", "listen", "unlisten"],
  "core:window:default": ["activity_name", "available_monitors", "current_monitor",
                          "cursor_position", "get_all_windows", "inner_position", "inner_size",
                          "internal_toggle_maximize", "is_always_on_top", "is_closable",
                          "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                          "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                          "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
                          "theme", "title"],
  "core:webview:default": ["get_all_webviews", "internal_toggle_devtools", "webview_position",
                           "webview_size"],
  "core:app:default": ["bundle_type", "identifier", "name", "register_listener", "remove_listener",
                       "supports_multiple_windows", "toolkit_version", "version"],
  "core:image:default": ["from_bytes", "from_path", "new", "rgba", "size"],
  "core:resources:default": ["close"],
  "core:menu:default": ["append", "create_default", "get", "insert", "is_checked", "is_enabled",
                        "items", "new", "popup", "prepend", "remove", "remove_at",
                        "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
                        "set_enabled", "set_icon", "set_text", "text"],
  "core:tray:default": ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"],
};

// The one capability: local pages in the window `main`, granted the core default set and the
// five plugins' default sets; nothing of the opener, window-state or deep-link plugins.
export const capability = {
  identifier: "default",
  windows: ["main"],
  permissions: ["core:default", ...Object.keys(ownPlugins).map((p) => `${p}:default`)],
};

export const manifests = ["account", "core", "core:app", "core:event", "core:image", "core:menu",
  "core:path", "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
  "downloads", "opener", "play", "settings", "update", "window-state"];

const common = {
  "base-uri": "'none'",
  "default-src": "'none'",
  "font-src": "'self'",
  "form-action": "'none'",
  "frame-src": "'none'",
  "img-src": "'self' data: blob: https:",
  "object-src": "'none'",
  "script-src": "'self'",
};
// The command channel: "ipc:" and its loopback origin, for hosts that carry it over a scheme.
const channel = "ipc: http://ipc.localhost";
export const policies = {
  release: { ...common, "connect-src": channel, "style-src": "'self'" },
  development: {
    ...common,
    "connect-src": `${channel} ws://localhost:1420 http://localhost:1420`,
    "style-src": "'self' 'unsafe-inline'",
  },
};
