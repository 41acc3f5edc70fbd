// Feeds arbitrary bytes to the readers of the launcher's own files: the download queue, a game's
// installed state and swap journal, the offline cache, the stored sign-in, play sessions and
// save sync state. Whatever reads must write and read back the same, since the launcher
// rewrites these files from what it read.
#include <cstddef>
#include <cstdint>

#include "install/records.h"
#include "json_fuzz/round_trip.h"
#include "play/session_records.h"
#include "state/cache_records.h"
#include "state/queue_records.h"
#include "state/save_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = json::fuzzing::as_text(data, size);
    json::fuzzing::read_each<install::InstalledState, install::Journal, state::Entry,
                             state::CachedNews, state::Session, play::StoreFile, state::SyncState>(
        text);
    if (const auto queue = state::read_queue_file(text)) {
        // A library path that is not UTF-8 is refused on writing; that refusal is the answer.
        if (const auto written = state::queue_file_text(*queue)) {
            const auto again = state::read_queue_file(*written);
            if (!again || !(*again == *queue)) {
                json::fuzzing::fail();
            }
        }
    }
    return 0;
}
