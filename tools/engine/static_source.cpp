// tovrin-engine's static chunk source, apart from the driver.
#include "static_source.h"

#include <span>
#include <string_view>
#include <utility>

namespace engine_cli {
namespace {

// Both methods ignore the ids, platform and channel they are given and answer with a value, never
// an error. The members stay as the constructor left them.
class StaticSource final : public download::ChunkSource {
  public:
    StaticSource(contracts::Envelope envelope, manifest::BuildManifest manifest, std::string base)
        : envelope_(std::move(envelope)), manifest_(std::move(manifest)), base_(std::move(base)) {
        while (base_.ends_with('/')) {
            base_.pop_back();
        }
    }
    std::expected<api::CurrentBuildResponse, download::ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override {
        // The build id and version come from manifest_ and the signed text from envelope_, so the
        // two must describe the same build.
        return api::CurrentBuildResponse{manifest_.buildId, manifest_.version, envelope_};
    }
    std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string> sha256s) override {
        api::ChunkUrlsResponse answer{{}, "2100-01-01T00:00:00Z"};
        for (const auto& digest : sha256s) {
            // A digest asked for twice gets the same link assigned again.
            answer.urls[digest] = base_ + "/" + digest;
        }
        return answer;
    }

  private:
    contracts::Envelope envelope_;
    manifest::BuildManifest manifest_;
    std::string base_;
};

}  // namespace

std::shared_ptr<download::ChunkSource> static_source(contracts::Envelope envelope,
                                                     manifest::BuildManifest manifest,
                                                     std::string base) {
    return std::make_shared<StaticSource>(std::move(envelope), std::move(manifest),
                                          std::move(base));
}

}  // namespace engine_cli
