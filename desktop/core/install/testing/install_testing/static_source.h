// For tests: a chunk source that answers one build as the current build and hands out links
// into a chunk storage, with no server or account behind it.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "fetch/chunk_source.h"
#include "install_testing/fixture.h"

namespace install::fixture {

class StaticSource final : public download::ChunkSource {
  public:
    // `links_base` followed by a digest is the chunk's link (`ChunkServer::base()`).
    explicit StaticSource(std::string links_base, const Build* build = nullptr)
        : current(build), links_base_(std::move(links_base)) {}

    // Answers `current`, which must be set by then.
    std::expected<api::CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform platform,
        contracts::GameChannel channel) override;
    // Links that stay valid until 2100.
    std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view build_id, std::span<const std::string> sha256s) override;

    const Build* current = nullptr;

  private:
    std::string links_base_;
};

}  // namespace install::fixture
