// The failures the command plugins answer themselves, before any service is asked: a launcher
// still starting, an update task that could not run, a game that is not installed.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/error_row.h"
#include "ipc/command_error.h"

namespace commands::failures {

inline constexpr base::ErrorRow starting{"starting", "starting", "the launcher is still starting"};
inline constexpr base::ErrorRow not_ready{"not-ready", "not_ready",
                                          "the launcher is still starting"};
inline constexpr base::ErrorRow update_task_threw{"not-ready", "update_task_threw",
                                                  "the update task ended abnormally: {what}"};
inline constexpr base::ErrorRow update_task_ended{"not-ready", "update_task_ended",
                                                  "the update task ended abnormally"};
inline constexpr base::ErrorRow update_task_cancelled{
    "not-ready", "update_task_cancelled", "the update task was cancelled: the launcher is closing"};
inline constexpr base::ErrorRow not_installed{"not-installed", "not_installed",
                                              "This game isn't installed."};

inline constexpr base::ErrorRow all[] = {
    starting,     not_ready, update_task_threw, update_task_ended, update_task_cancelled,
    not_installed};

// The page's failure for `row`, with `values` in its holes.
inline ipc::CommandError failure(const base::ErrorRow& row,
                                 std::initializer_list<std::string_view> values = {}) {
    return ipc::CommandError{base::fill(row.code, values), base::fill(row.sentence, values)};
}

}  // namespace commands::failures
