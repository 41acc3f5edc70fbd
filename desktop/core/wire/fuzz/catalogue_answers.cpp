// The store catalogue: pages of games and news, and a game's details.
#include "json_fuzz/round_trip.h"
#include "wire/games.h"
#include "wire/news.h"
#include "wire_fuzz.h"

namespace wire_fuzz {

void read_catalogue_answers(std::string_view text) {
    json::fuzzing::read_each<api::GameSummaryPage, api::NewsPostPage, api::GameDetail>(text);
}

}  // namespace wire_fuzz
