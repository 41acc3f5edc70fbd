// Builds, chunk links, play time, errors, library, ownership and cloud-save answers.
#include "json_fuzz/round_trip.h"
#include "wire/build.h"
#include "wire/library.h"
#include "wire/ownership.h"
#include "wire/saves.h"
#include "wire_fuzz.h"

namespace wire_fuzz {

// The input carries no sign of which answer it is, so the same text is offered to one record type
// after another.
void read_build_and_library_answers(std::string_view text) {
    json::fuzzing::read_each<
        api::CurrentBuildResponse, api::ChunkUrlsResponse, api::PlaytimeResponse, api::ApiErrorBody,
        api::LibraryResponse, api::OwnershipResponse, api::SaveSlotsResponse,
        api::SaveUploadResponse, api::SaveRevisionUrlResponse, api::SaveConflict>(text);
    // The head has a reader of its own outside the list above; text that yields none is simply
    // passed over.
    if (const auto head = api::save_conflict_head(text)) {
        json::fuzzing::check_reads_back(*head);
    }
}

}  // namespace wire_fuzz
