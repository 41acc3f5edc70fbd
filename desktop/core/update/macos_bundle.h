// The macOS app bundle install, kept apart from the other kinds for its archive library.
#pragma once

#include <sys/types.h>

#include <expected>

#include "update/install.h"

namespace update::install {

std::expected<RestartPlan, UpdateError> install_macos(const DownloadedUpdate& downloaded,
                                                      const MacosApp& method, pid_t pid);

}  // namespace update::install
