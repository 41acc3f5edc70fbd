// The server, account and catalogue records, known to `tovrin-inspect record` by their names.
#include "wire/all.h"
#include "record_registry.h"

void register_api_records(inspect::RecordRegistry& registry) {
    // Server API: builds, chunk links, play time, errors.
    registry.add<api::CurrentBuildQuery>("CurrentBuildQuery");
    registry.add<api::CurrentBuildResponse>("CurrentBuildResponse");
    registry.add<api::ChunkUrlsRequest>("ChunkUrlsRequest");
    registry.add<api::ChunkUrlsResponse>("ChunkUrlsResponse");
    registry.add<api::PlaytimeSession>("PlaytimeSession");
    registry.add<api::PlaytimeRequest>("PlaytimeRequest");
    registry.add<api::PlaytimeResponse>("PlaytimeResponse");
    registry.add<api::ApiError>("ApiError");
    registry.add<api::ApiErrorBody>("ApiErrorBody");

    // Library, ownership and claims.
    registry.add<api::LibraryResponse>("LibraryResponse");
    registry.add<api::LibraryEntry>("LibraryEntry");
    registry.add<api::Playtime>("Playtime");
    registry.add<api::LibraryGame>("LibraryGame");
    registry.add<api::Ownership>("Ownership");
    registry.add<api::ChannelBuild>("ChannelBuild");
    registry.add<api::GameRef>("GameRef");
    registry.add<api::OwnershipResponse>("OwnershipResponse");

    // Cloud saves.
    registry.add<api::SaveRevision>("SaveRevision");
    registry.add<api::SaveSlot>("SaveSlot");
    registry.add<api::SaveSlotsResponse>("SaveSlotsResponse");
    registry.add<api::SaveUploadRequest>("SaveUploadRequest");
    registry.add<api::SaveUploadResponse>("SaveUploadResponse");
    registry.add<api::SaveRevisionUrlResponse>("SaveRevisionUrlResponse");
    registry.add<api::SaveConflict>("SaveConflict");
    registry.add<api::SaveConflictHead>("SaveConflictHead");

    // Identity provider.
    registry.add<api::Discovery>("Discovery");
    registry.add<api::Jwks>("Jwks");
    registry.add<api::Jwk>("Jwk");
    registry.add<api::TokenResponse>("TokenResponse");
    registry.add<api::TokenError>("TokenError");

    // User.
    registry.add<api::Me>("Me");
    registry.add<api::PublisherOrg>("PublisherOrg");
    registry.add<api::Person>("Person");

    // Catalogue.
    registry.add<api::GameSummaryPage>("GameSummaryPage");
    registry.add<api::NewsPostPage>("NewsPostPage");
    registry.add<api::PageQuery>("PageQuery");
    registry.add<api::NewsPost>("NewsPost");
    registry.add<api::Media>("Media");
    registry.add<api::AgeRating>("AgeRating");
    registry.add<api::Price>("Price");
    registry.add<api::Requirements>("Requirements");
    registry.add<api::PlatformRequirements>("PlatformRequirements");
    registry.add<api::CloudSaves>("CloudSaves");
    registry.add<api::SaveLocation>("SaveLocation");
    registry.add<api::UnityNames>("UnityNames");
    registry.add<api::GameSummary>("GameSummary");
    registry.add<api::GameDetail>("GameDetail");
}
