// Feeds arbitrary bytes to the settings store's reader and to the records kept in settings:
// a document the store accepts must be written as settings.json and read back the same.
#include <cstddef>
#include <cstdint>

#include "json_fuzz/round_trip.h"
#include "settings/account_settings.h"
#include "settings/launch_options.h"
#include "settings/settings.h"
#include "settings/update_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = json::fuzzing::as_text(data, size);
    json::fuzzing::read_each<settings::Settings, settings::AccountSettings, settings::LaunchOptions,
                             settings::UpdateSettings>(text);
    if (const auto read = settings::parse_text(text)) {
        const auto again = settings::parse_text(settings::file_text(*read));
        if (!again || !(*again == *read)) {
            json::fuzzing::fail();
        }
    }
    return 0;
}
