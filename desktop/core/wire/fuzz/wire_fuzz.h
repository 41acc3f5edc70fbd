// The families of server answers that the wire records fuzz target reads every input as. Each
// family is instantiated in a file of its own so the target builds in parallel pieces.
#pragma once

#include <string_view>

namespace wire_fuzz {

void read_build_and_library_answers(std::string_view text);
void read_identity_and_user_answers(std::string_view text);
void read_catalogue_answers(std::string_view text);

}  // namespace wire_fuzz
