// The failures of play sessions: launching, stopping, launch options, play time that could not
// be recorded and the saves commands, each with its code and sentence.
#pragma once

#include "base/error_row.h"

namespace play::failures {

// Launch.
inline constexpr base::ErrorRow already_running{"already-running", "already_running",
                                                "This game is already running."};
// The second member repeats the constant's name and tells rows apart where several share the code
// in the first member.
inline constexpr base::ErrorRow not_owned{"not-owned", "not_owned",
                                          "This game isn't in your library."};
inline constexpr base::ErrorRow channel_not_allowed{
    "channel-not-allowed", "channel_not_allowed",
    "You no longer have access to this game's channel. Switch to the stable channel."};
inline constexpr base::ErrorRow save_conflict{
    "save-conflict", "save_conflict",
    "The cloud save and the save on this computer both changed. Choose which to keep first, or "
    "launch with cloud saves skipped."};
// The code is the general "cancelled", so a caller that goes by the code alone sees a cancelled
// launch and learns of the closing only from the sentence.
inline constexpr base::ErrorRow closing{"cancelled", "closing",
                                        "The launcher is closing, so the game was not started."};
// This and the next five rows share "not-installed": whoever handles the code treats them alike,
// and only the sentence says what is wrong with the folder.
inline constexpr base::ErrorRow other_game{"not-installed", "other_game",
                                           "That folder holds a different game."};
// The sentence ends at {reason} with no full stop of its own, so the end of the text is whatever
// the filled-in reason ends with. `spawn_failed` and `stop_failed` are built the same way.
inline constexpr base::ErrorRow install_unreadable{"not-installed", "install_unreadable",
                                                   "The game isn't installed properly: {reason}"};
inline constexpr base::ErrorRow install_folder_missing{"not-installed", "install_folder_missing",
                                                       "The game's install folder is missing."};
inline constexpr base::ErrorRow program_missing{"not-installed", "program_missing",
                                                "The game's program is missing; repair the game."};
inline constexpr base::ErrorRow working_folder_missing{
    "not-installed", "working_folder_missing",
    "The game's working folder is missing; repair the game."};
// One row serves several paths: {label} has to be words that read well after "The game's", as
// "program" does in `program_missing`.
inline constexpr base::ErrorRow launch_path_missing{
    "not-installed", "launch_path_missing",
    "The game's {label} is missing; repair the game and try again."};
// It takes the same {label} as `launch_path_missing` but has a code of its own, so a path that
// leads out of the folder isn't taken for a missing file, and the sentence offers no repair.
inline constexpr base::ErrorRow unsafe_launch_path{
    "unsafe-launch-path", "unsafe_launch_path",
    "The game's {label} is outside its install folder, so it wasn't started."};
inline constexpr base::ErrorRow spawn_failed{"spawn-failed", "spawn_failed",
                                             "The game couldn't be started: {reason}"};

// Launch options.
inline constexpr base::ErrorRow unclosed_quote{"invalid-options", "unclosed_quote",
                                               "The extra arguments have an unclosed quote."};
// Programs receive their arguments as NUL-terminated strings, so an argument with a NUL inside
// would reach the game cut short at that point.
inline constexpr base::ErrorRow nul_in_arguments{"invalid-options", "nul_in_arguments",
                                                 "The extra arguments contain a NUL character."};
// `options.h` sets the limits for this row and the next, 8192 bytes of arguments and 64 variables.
// Neither sentence gives the number, so changing a limit leaves the text true.
inline constexpr base::ErrorRow arguments_too_long{"invalid-options", "arguments_too_long",
                                                   "The extra arguments are too long."};
inline constexpr base::ErrorRow too_many_variables{"invalid-options", "too_many_variables",
                                                   "Too many environment variables."};
// The sentence puts no quotes around the name, unlike {game} in `playtime_lost`, so the value has
// to bring them, as `options::quoted` does: the name A"B becomes "A\"B". The space is part of the
// placeholder's name.
inline constexpr base::ErrorRow bad_variable_name{
    "invalid-options", "bad_variable_name",
    "{quoted name} can't be used as an environment variable name."};

// Stopping a game.
inline constexpr base::ErrorRow confirm_required{
    "confirm-required", "confirm_required",
    "Stopping a game loses anything it hasn't saved; confirm to stop it."};
inline constexpr base::ErrorRow not_running{"not-running", "not_running",
                                            "This game isn't running."};
inline constexpr base::ErrorRow stop_failed{"stop-failed", "stop_failed",
                                            "The game couldn't be stopped: {reason}"};

// Play time the session store could not write: the store holds it and writes it with its next
// write, at the launcher's exit at the latest.
inline constexpr base::ErrorRow playtime_held_full{
    "io", "playtime_held_full",
    "This game's play time couldn't be recorded on this computer because the disk that holds "
    "{folder} is full. The launcher keeps it and records it once there is space; free some "
    "space there before you close the launcher."};
// Here a full stop follows {reason}, so a reason that ends with one would show two. The sentence
// can say "This game's" because `after_exit` sends it, as code and message, inside the state event
// that already carries the slug.
inline constexpr base::ErrorRow playtime_held{
    "io", "playtime_held",
    "This game's play time couldn't be recorded on this computer: {reason}. The launcher keeps "
    "it and records it once {folder} can be written to again; keep the launcher open until "
    "then."};
// The same at the launcher's exit, for each game whose play time the file then lacks: nothing is
// tried again, and what the file does not have is lost with the process.
inline constexpr base::ErrorRow playtime_lost_full{
    "io", "playtime_lost_full",
    "The launcher couldn't record the play time of \"{game}\" on this computer before closing, "
    "because the disk that holds {folder} is full. The play time it recorded before stays; what "
    "came after is lost."};
// At exit one answer can cover several games, with no event to say which is meant, so the sentence
// itself names the game. The code is "io" for all the play-time rows, which leaves the message to
// tell kept play time from lost.
inline constexpr base::ErrorRow playtime_lost{
    "io", "playtime_lost",
    "The launcher couldn't record the play time of \"{game}\" on this computer before closing: "
    "{reason}. The play time it recorded before stays; what came after is lost."};
// The store's file could not be read, so nothing is held: writing over it could lose the
// unreported play time it holds.
inline constexpr base::ErrorRow playtime_unreadable{
    "io", "playtime_unreadable", "This game's play time can't be recorded in {file}: {reason}."};

// The saves commands.
inline constexpr base::ErrorRow game_running{
    "game-running", "game_running",
    "Close the game first: its save files can't be replaced while it runs."};
// The code is "offline", the state of the connection, and not a code for saves: a caller can
// handle it like other offline failures.
inline constexpr base::ErrorRow resolve_needs_server{
    "offline", "resolve_needs_server",
    "Resolving a save conflict needs a connection to the Tovrin Launcher server."};

// The table is kept by hand in the order of the declarations above. A new row has to be added here
// as well, since the compiler doesn't notice one that was left out and code that walks the table
// would pass it by. Codes repeat, for example "invalid-options" in five rows, so a code alone
// doesn't pick out one row; the second member does.
inline constexpr base::ErrorRow all[] = {
    already_running,
    not_owned,
    channel_not_allowed,
    save_conflict,
    closing,
    other_game,
    install_unreadable,
    install_folder_missing,
    program_missing,
    working_folder_missing,
    launch_path_missing,
    unsafe_launch_path,
    spawn_failed,
    unclosed_quote,
    nul_in_arguments,
    arguments_too_long,
    too_many_variables,
    bad_variable_name,
    confirm_required,
    not_running,
    stop_failed,
    playtime_held_full,
    playtime_held,
    playtime_lost_full,
    playtime_lost,
    playtime_unreadable,
    game_running,
    resolve_needs_server,
};

}  // namespace play::failures
