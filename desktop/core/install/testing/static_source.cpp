/*
 * Answers both chunk source calls from memory, without looking at the slug, platform, channel or
 * build id passed in.
 */
#include "install_testing/static_source.h"

namespace install::fixture {

std::expected<api::CurrentBuildResponse, download::ChunkSourceError> StaticSource::current_build(
    std::string_view, contracts::Platform, contracts::GameChannel) {
    return api::CurrentBuildResponse{current->manifest.buildId, current->manifest.version,
                                     current->envelope};
}

std::expected<api::ChunkUrlsResponse, download::ChunkSourceError> StaticSource::chunk_urls(
    std::string_view, std::span<const std::string> sha256s) {
    api::ChunkUrlsResponse answer{{}, "2100-01-01T00:00:00Z"};
    // A digest listed twice gives one entry, and one that no storage holds still gets a link.
    for (const auto& digest : sha256s) {
        answer.urls[digest] = links_base_ + digest;
    }
    return answer;
}

}  // namespace install::fixture
