// tovrin-engine's account chunk source: the API client against a server URL with a fixed
// token, as the reference server's test users have.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "fetch/chunk_source.h"
#include "fetch/error.h"

namespace engine_cli {

// The account chunk source over the API at `url`.
std::expected<std::shared_ptr<download::ChunkSource>, download::DownloadError> account_source(
    const std::string& url, const std::string& token);

}  // namespace engine_cli
