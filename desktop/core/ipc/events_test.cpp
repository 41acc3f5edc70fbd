/*
 * Pins the wire form of the push events in both directions. Tables of cases check the event name
 * and exact JSON of each value, read that JSON back to an equal value, and compare the messages
 * for input that cannot be read. The update download's progress is checked apart, as it is not one
 * of the tagged events.
 */
#include "ipc/events.h"

#include <gtest/gtest.h>

#include "json/codec.h"

namespace ipc {
namespace {

TEST(AppEvents, TypeFirstUnderTheirNames) {
    // The empty braces that open most entries fill the `type` tag, the first member of each event.
    // The texts also fix how empty optionals look: `error` and `name` are written as null, while
    // an unset `playtimeError` leaves no key at all.
    const struct {
        AppEvent event;
        std::string_view name;
        std::string_view json;
    } cases[] = {
        {DownloadProgressEvent{{}, "star-miner", "b7", 10, 200, 30}, "download:progress",
         R"({"type":"download-progress","gameSlug":"star-miner","buildId":"b7","bytesDone":10,)"
         R"("bytesTotal":200,"bytesPerSecond":30})"},
        {DownloadStateEvent{{}, "star-miner", "", DownloadState::queued, std::nullopt},
         "download:state",
         R"({"type":"download-state","gameSlug":"star-miner","buildId":"","state":"queued",)"
         R"("error":null})"},
        {DownloadStateEvent{{}, "g", "b", DownloadState::cancelled, "The disk is full."},
         "download:state",
         R"({"type":"download-state","gameSlug":"g","buildId":"b","state":"cancelled",)"
         R"("error":"The disk is full."})"},
        {AccountStateEvent{{}, false, std::nullopt}, "account:state",
         R"({"type":"account-state","signedIn":false,"name":null})"},
        {AccountStateEvent{{}, true, "Ann \"A\""}, "account:state",
         R"({"type":"account-state","signedIn":true,"name":"Ann \"A\""})"},
        {PlayStateEvent{{}, "g", PlayPhase::exited, std::nullopt, std::nullopt}, "play:state",
         R"({"type":"play-state","gameSlug":"g","state":"exited","error":null})"},
        {UpdateStateEvent{{}, UpdateState::ready_to_install, "0.2.0", std::nullopt}, "update:state",
         R"({"type":"update-state","state":"ready-to-install","version":"0.2.0","error":null})"},
        {UpdateStateEvent{{}, UpdateState::up_to_date, std::nullopt, std::nullopt}, "update:state",
         R"({"type":"update-state","state":"up-to-date","version":null,"error":null})"},
        {SettingsChangedEvent{}, "settings:changed", R"({"type":"settings-changed"})"},
        {DeepLinkEvent{{}, "tovrin-launcher://game/star-miner?x=1"}, "deep-link:open",
         R"({"type":"deep-link","url":"tovrin-launcher://game/star-miner?x=1"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_name(c.event), c.name);
        EXPECT_EQ(event_json(c.event), c.json);
        // The inspect tool reads them back the same.
        EXPECT_EQ(json::read<AppEvent>(c.json), c.event) << c.json;
    }
}

// The first case shows that `type` need not come first when reading and that `name` may be
// missing. For the object cases that fail, the column is that of the closing brace: {"url":"x"}
// has 11 characters, hence column 11.
TEST(AppEvents, ReadingNamesTheVariants) {
    const struct {
        std::string_view input;
        std::string message;
    } cases[] = {
        {R"({"signedIn":true,"type":"account-state"})", ""},
        {R"({"type":"download_progress"})",
         "unknown variant `download_progress`, expected one of `download-progress`, "
         "`download-state`, `account-state`, `play-state`, `update-state`, `settings-changed`, "
         "`deep-link` at line 1 column 28"},
        {R"({"url":"x"})", "missing field `type` at line 1 column 11"},
        {R"({"type":"deep-link"})", "missing field `url` at line 1 column 20"},
        {R"([])",
         "invalid type: sequence, expected internally tagged enum AppEvent at line 1 "
         "column 2"},
    };
    // A successful read counts as an empty message, so one comparison covers both outcomes.
    for (const auto& c : cases) {
        const auto event = json::read<AppEvent>(c.input);
        EXPECT_EQ(event ? "" : event.error().message(), c.message) << c.input;
    }
}

// The payload has no `type` key, so its event name is a constant of its own.
TEST(UpdateProgressPayload, Untagged) {
    EXPECT_EQ(json::write(UpdateProgress{5, 10}), R"({"done":5,"total":10})");
    EXPECT_EQ(update_progress_event, "update:progress");
}

}  // namespace
}  // namespace ipc
