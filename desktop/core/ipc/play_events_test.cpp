/*
 * Pins the event name and the exact JSON of the four play payloads, then the tagged form of a
 * play-state change. Rows of a table go through play_event_name and play_event_json, and
 * to_app_event is checked on its own afterwards. Whole strings are compared, so key order counts,
 * as does the difference between a null and a missing key.
 */
#include "ipc/play_events.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "save_conflict_fixture.h"

namespace ipc {
namespace {

using testing::conflict;
using testing::conflict_json;

TEST(PlayEvents, UntaggedPayloadsUnderTheirNames) {
    // The two play-state rows show both rules for empty members: the first has no `playtimeError`
    // key at all, while the second keeps `error` as null and adds the playtime error.
    const struct {
        PlayEvent event;
        std::string_view name;
        std::string json;
    } cases[] = {
        {PlayStatePayload{"g", PlayPhase::failed, "The game could not start.", std::nullopt},
         "play:state", R"({"gameSlug":"g","state":"failed","error":"The game could not start."})"},
        {PlayStatePayload{"g", PlayPhase::exited, std::nullopt, CommandError{"io", "Not kept."}},
         "play:state",
         R"({"gameSlug":"g","state":"exited","error":null,)"
         R"("playtimeError":{"code":"io","message":"Not kept."}})"},
        {PlaySavesPayload{"g", SyncPhase::after_exit, std::nullopt, std::nullopt}, "play:saves",
         R"({"gameSlug":"g","phase":"after-exit","outcome":null,"error":null})"},
        {PlaySavesPayload{"g", SyncPhase::before_launch, SyncOutcome{SyncUploaded{{}, "r"}},
                          CommandError{"network", "No connection."}},
         "play:saves",
         R"({"gameSlug":"g","phase":"before-launch","outcome":{"kind":"uploaded","revisionId":"r"},)"
         R"("error":{"code":"network","message":"No connection."}})"},
        {PlaySaveConflictPayload{"g", conflict}, "play:save-conflict",
         R"({"gameSlug":"g","conflict":)" + std::string(conflict_json) + "}"},
        {PlaySessionPayload{
             "g", {"p1", "gid", "2024-05-01T10:00:00.000Z", "2024-05-01T11:00:00.000Z", "dev"}},
         "play:session",
         R"({"gameSlug":"g","session":{"id":"p1","gameId":"gid","startedAt":)"
         R"("2024-05-01T10:00:00.000Z","endedAt":"2024-05-01T11:00:00.000Z","deviceId":"dev"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(play_event_name(c.event), c.name);
        EXPECT_EQ(play_event_json(c.event), c.json);
    }
    // The tagged form keeps the event name "play:state" and gains a leading `type` of
    // "play-state"; note the colon in one and the hyphen in the other.
    const AppEvent tagged =
        to_app_event(PlayStatePayload{"g", PlayPhase::running, std::nullopt, std::nullopt});
    EXPECT_EQ(event_name(tagged), "play:state");
    EXPECT_EQ(event_json(tagged),
              R"({"type":"play-state","gameSlug":"g","state":"running","error":null})");
    // With both errors set, each must arrive under its own key: `error` as plain text,
    // `playtimeError` as an object with code and message.
    EXPECT_EQ(event_json(to_app_event(PlayStatePayload{"g", PlayPhase::exited, "Code 2.",
                                                       CommandError{"io", "Not kept."}})),
              R"({"type":"play-state","gameSlug":"g","state":"exited","error":"Code 2.",)"
              R"("playtimeError":{"code":"io","message":"Not kept."}})");
}

}  // namespace
}  // namespace ipc
