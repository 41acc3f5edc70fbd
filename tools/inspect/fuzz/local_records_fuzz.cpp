// Feeds arbitrary bytes to the readers of the launcher's own files: the download queue, a game's
// installed state and swap journal, the offline cache, a game's saved news, the stored sign-in,
// play sessions and save sync state. Whatever reads must write and read back the same, since
// the launcher rewrites these files from what it read.
#include <cstddef>
#include <cstdint>

#include "auth/session_record.h"
#include "fetch/queue_records.h"
#include "install/records.h"
#include "json_fuzz/round_trip.h"
#include "news/cached_news.h"
#include "offline/cache_entry.h"
#include "play/session_records.h"
#include "saves/sync_state_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = json::fuzzing::as_text(data, size);
    json::fuzzing::read_each<install::InstalledState, install::Journal, offline::Entry,
                             news::CachedNews, auth::Session, play::StoreFile, saves::SyncState>(
        text);
    if (const auto queue = download::read_queue_file(text)) {
        // A library path that is not UTF-8 is refused on writing; that refusal is the answer.
        if (const auto written = download::queue_file_text(*queue)) {
            const auto again = download::read_queue_file(*written);
            if (!again || !(*again == *queue)) {
                json::fuzzing::fail();
            }
        }
    }
    return 0;
}
