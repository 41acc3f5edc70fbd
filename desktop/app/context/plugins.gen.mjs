// Made by desktop/app/context/gen_contract.mjs from the command declarations in
// desktop/app/include/app/contract.h; not edited by hand.
// Each plugin's commands: "ping" first, then in the order the plugin declares them.
export const pluginCommands = {
  account: ["ping", "sign_in", "cancel_sign_in", "sign_out", "status", "set_offline_mode", "me", "store_games", "game", "news", "library", "claim"],
  downloads: ["ping", "list_libraries", "add_library", "remove_library", "queue", "enqueue_install", "enqueue_update", "enqueue_repair", "enqueue_uninstall", "pause", "resume", "cancel", "move_job", "set_bandwidth_limit", "installed_games"],
  play: ["ping", "launch", "running", "force_stop", "get_launch_options", "set_launch_options", "playtime", "saves_status", "save_conflict", "resolve_conflict", "save_backups", "restore_backup", "news", "mark_news_read"],
  settings: ["ping", "get_settings", "set_settings", "library_dir", "open_external"],
  update: ["ping", "update_status", "check_update", "download_update", "install_and_restart", "get_update_settings", "set_update_settings"],
};
