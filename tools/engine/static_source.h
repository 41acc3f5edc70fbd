// tovrin-engine's static chunk source: the current build is the given signed manifest and
// every chunk link is BASE/{sha256}.
#pragma once

#include <memory>
#include <string>

#include "contracts/envelope.h"
#include "contracts/manifest.h"
#include "fetch/chunk_source.h"

namespace engine_cli {

std::shared_ptr<download::ChunkSource> static_source(contracts::Envelope envelope,
                                                     manifest::BuildManifest manifest,
                                                     std::string base);

}  // namespace engine_cli
