// The queue sub-commands of tovrin-engine: the download queue over one data folder, driven
// from a shell one command at a time. A developer tool, not a product feature.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fetch/chunk_source.h"
#include "fetch/error.h"

namespace engine_cli {

// Makes the account chunk source for an API URL and a token.
using SourceFactory =
    std::function<std::expected<std::shared_ptr<download::ChunkSource>, download::DownloadError>(
        const std::string& url, const std::string& token)>;

// `values` are the command line's --name value pairs; the exit status.
int run_queue(const std::map<std::string, std::string>& values, const SourceFactory& make_source);

}  // namespace engine_cli
