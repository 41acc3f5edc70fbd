// Feeds arbitrary bytes to the readers of every answer the server and the identity provider
// send: whatever reads must write and read back the same.
#include <cstddef>
#include <cstdint>

#include "json_fuzz/round_trip.h"
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = json::fuzzing::as_text(data, size);
    wire_fuzz::read_build_and_library_answers(text);
    wire_fuzz::read_identity_and_user_answers(text);
    wire_fuzz::read_catalogue_answers(text);
    return 0;
}
