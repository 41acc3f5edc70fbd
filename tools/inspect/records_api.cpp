// The server, account and catalogue records, known to `tovrin-inspect record` by their names.
#include "record_registry.h"
#include "wire/all.h"

void register_api_records(inspect::RecordRegistry& registry) {
    // Server API: builds, chunk links, play time, errors.
    registry.add<api::CurrentBuildQuery>();
    registry.add<api::CurrentBuildResponse>();
    registry.add<api::ChunkUrlsRequest>();
    registry.add<api::ChunkUrlsResponse>();
    registry.add<api::PlaytimeSession>();
    registry.add<api::PlaytimeRequest>();
    registry.add<api::PlaytimeResponse>();
    registry.add<api::ApiError>();
    registry.add<api::ApiErrorBody>();

    // Library, ownership and claims.
    registry.add<api::LibraryResponse>();
    registry.add<api::LibraryEntry>();
    registry.add<api::Playtime>();
    registry.add<api::LibraryGame>();
    registry.add<api::Ownership>();
    registry.add<api::ChannelBuild>();
    registry.add<api::GameRef>();
    registry.add<api::OwnershipResponse>();

    // Cloud saves.
    registry.add<api::SaveRevision>();
    registry.add<api::SaveSlot>();
    registry.add<api::SaveSlotsResponse>();
    registry.add<api::SaveUploadRequest>();
    registry.add<api::SaveUploadResponse>();
    registry.add<api::SaveRevisionUrlResponse>();
    registry.add<api::SaveConflict>();
    registry.add<api::SaveConflictHead>();

    // Identity provider.
    registry.add<api::Discovery>();
    registry.add<api::Jwks>();
    registry.add<api::Jwk>();
    registry.add<api::TokenResponse>();
    registry.add<api::TokenError>();

    // User.
    registry.add<api::Me>();
    registry.add<api::PublisherOrg>();
    registry.add<api::Person>();

    // Catalogue.
    // Both pages are declared as "Page"; here each goes by its own name.
    registry.add<api::GameSummaryPage>("GameSummaryPage");
    registry.add<api::NewsPostPage>("NewsPostPage");
    registry.add<api::PageQuery>();
    registry.add<api::NewsPost>();
    registry.add<api::Media>();
    registry.add<api::AgeRating>();
    registry.add<api::Price>();
    registry.add<api::Requirements>();
    registry.add<api::PlatformRequirements>();
    registry.add<api::CloudSaves>();
    registry.add<api::SaveLocation>();
    registry.add<api::UnityNames>();
    registry.add<api::GameSummary>();
    registry.add<api::GameDetail>();
}
