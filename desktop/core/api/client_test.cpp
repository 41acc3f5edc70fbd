// The API client's construction, URLs and the small rules of its requests: backoff,
// Retry-After, errors from statuses.
#include "api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace api {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// allow_plain_http opens http for localhost but not for api.example.com, and it doesn't let ftp
// through. A user name in the address is refused even with https.
TEST(ApiClientCreate, RefusesBasesThatAreNotSecure) {
    struct Case {
        const char* base;
        bool allow_plain_http;
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.example.com", false, true},
        {"https://api.example.com/prefix/", false, true},
        {"http://localhost:8080", false, false},
        {"http://localhost:8080", true, true},
        {"http://api.example.com", true, false},
        {"https://user@api.example.com", false, false},
        {"not a url", false, false},
        {"ftp://api.example.com", true, false},
    };
    for (const auto& c : cases) {
        ApiConfig config;
        config.base_url = c.base;
        config.allow_plain_http = c.allow_plain_http;
        // No token source is needed, as these clients send nothing.
        auto created = ApiClient::create(config, nullptr);
        EXPECT_EQ(created.has_value(), c.accepted) << c.base;
        if (!created) {
            // Each refusal in the table gives this same error, whatever is wrong with the address.
            // It counts as a network failure, so its core form is marked transient.
            EXPECT_EQ(
                created.error(),
                ApiCallError(ApiCallError::Network{"the server address must start with https://"}));
            EXPECT_EQ(created.error().into_core(),
                      (core::CoreError{"network",
                                       "Couldn't reach the Tovrin Launcher server (the server "
                                       "address must start with https://).",
                                       true}));
        }
    }
}

// url() puts api/v1 and the segments under the base path. A slash at the end of the base makes no
// difference, and a path such as /prefix is kept.
TEST(ApiClientUrl, AppendsEncodedSegmentsUnderTheBasePath) {
    auto plain = ApiClient::create({"https://api.example.com"}, nullptr).value();
    auto slashed = ApiClient::create({"https://api.example.com/"}, nullptr).value();
    auto prefixed = ApiClient::create({"https://api.example.com/prefix/"}, nullptr).value();
    EXPECT_EQ(plain->url({"games"}).serialize(), "https://api.example.com/api/v1/games");
    EXPECT_EQ(slashed->url({"games"}).serialize(), "https://api.example.com/api/v1/games");
    EXPECT_EQ(prefixed->url({"games", "x"}).serialize(),
              "https://api.example.com/prefix/api/v1/games/x");
    // Each of these has to stay one segment. A slash, ? or # would split or end the path, and a
    // bare percent sign would look like the start of an escape. Dots are encoded so that .. isn't
    // taken as a step up from /games. An = has no such role in a path and stays.
    const std::pair<const char*, const char*> segments[] = {
        {"a/b", "a%2Fb"},       {"..", "%2E%2E"}, {".", "%2E"},      {"x?y=1", "x%3Fy=1"},
        {"x#frag", "x%23frag"}, {"50%", "50%25"}, {"a\\b", "a%5Cb"}, {"a b", "a%20b"},
    };
    for (const auto& [segment, encoded] : segments) {
        // The segment sits between two others, which shows that it leaves its neighbours alone.
        EXPECT_EQ(plain->url({"games", segment, "news"}).serialize(),
                  std::string("https://api.example.com/api/v1/games/") + encoded + "/news")
            << segment;
    }
}

TEST(WithQuery, AddsSortedFormEncodedPairsAndSkipsNulls) {
    auto client = ApiClient::create({"https://h"}, nullptr).value();
    // With no field set there is no question mark either.
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{}).serialize(),
              "https://h/api/v1/games");
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{"c1", 20}).serialize(),
              "https://h/api/v1/games?cursor=c1&limit=20");
    // In form encoding a space becomes +, so a real + has to become %2B or it would be read back
    // as a space.
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{"a b+/=", std::nullopt}).serialize(),
              "https://h/api/v1/games?cursor=a+b%2B%2F%3D");
    // An empty cursor is still a value and is sent; a null one is left out.
    EXPECT_EQ(with_query(client->url({"games"}), PageQuery{"", std::nullopt}).serialize(),
              "https://h/api/v1/games?cursor=");

    json::Object object;
    // The pairs come out by key, m before z, though z went in first. The null under a is dropped.
    object.insert_or_assign("z", json::Value(true));
    object.insert_or_assign("a", json::Value());
    object.insert_or_assign("m", json::Value(1.5));
    EXPECT_EQ(with_query(client->url({"x"}), json::Value(std::move(object))).serialize(),
              "https://h/api/v1/x?m=1.5&z=true");
    // A value that isn't an object has no pairs, so the URL stays as it was.
    EXPECT_EQ(with_query(client->url({"x"}), json::Value("text")).serialize(),
              "https://h/api/v1/x");
}

// ---- small rules ----

TEST(Backoff, DoublesAndSaturates) {
    // Retries count from 0, and the first one waits the plain base.
    EXPECT_EQ(backoff(500ms, 0), 500ms);
    EXPECT_EQ(backoff(500ms, 1), 1s);
    // 2^31 is the last doubling. From retry 32 on the factor stays at 2^32 - 1, one less than the
    // next doubling would be, even for retry 4000.
    EXPECT_EQ(backoff(500ms, 31), 500ms * (std::int64_t{1} << 31));
    EXPECT_EQ(backoff(500ms, 32), 500ms * std::int64_t{0xFFFFFFFF});
    EXPECT_EQ(backoff(500ms, 4000), 500ms * std::int64_t{0xFFFFFFFF});
    EXPECT_EQ(backoff(10s, 40), nanoseconds::max());  // the product no longer fits
    EXPECT_EQ(backoff(nanoseconds::max(), 1), nanoseconds::max());
}

// nullopt means there is no usable value, and send then keeps to its own backoff; 0s is a valid
// order to retry at once. Blanks around the number and a leading + are allowed, but a fraction, an
// exponent, a unit or a date isn't.
TEST(ParseRetryAfter, TakesWholeSecondsOnly) {
    struct Case {
        std::string value;
        std::optional<nanoseconds> wait;
    };
    // 18446744073709551615 is 2^64 - 1: it can be read, but as nanoseconds it doesn't fit and
    // becomes the maximum. One more doesn't fit in 64 bits at all and counts as unreadable.
    const Case cases[] = {
        {"10", 10s},
        {"+10", 10s},
        {" \t7 ", 7s},
        {"0", 0s},
        {"18446744073709551615", nanoseconds::max()},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"10 s", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"1\x01", std::nullopt},
        {"1\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        net::ResponseHead head{503, {{"retry-after", c.value}}};
        EXPECT_EQ(parse_retry_after(head), c.wait) << c.value;
    }
    EXPECT_EQ(parse_retry_after(net::ResponseHead{503, {}}), std::nullopt);
}

// The first check that matches decides. A 409 needs the conflict's head in its body to become a
// SaveConflict, and a 404 is settled by its status. The rest take code and message from the body,
// or from the status if the body has none.
TEST(ErrorFromStatus, ChecksConflictThenNotFoundThenServerBodyThenStatus) {
    const std::string revision =
        R"({"id":"r2","slot":"main","parentId":"r1","sha256":"ab","size":3,"deviceName":"pc","createdAt":"2024-01-01T00:00:00.000Z"})";
    const std::string conflict =
        R"({"error":{"code":"save-conflict","message":"moved on"},"conflict":{"head":)" + revision +
        "}}";
    // The code is the same as in the full conflict, but there is no head to put into a
    // SaveConflict, so this stays an ordinary Server error.
    const std::string conflict_without_head =
        R"({"error":{"code":"save-conflict","message":"moved on"}})";
    const std::string other_409 = R"({"error":{"code":"slot-locked","message":"Locked."}})";
    const std::string refusal = R"({"error":{"code":"bad-slug","message":"That's no game."}})";

    const ApiCallError expected_conflict = ApiCallError(ApiCallError::SaveConflict{SaveConflictHead{
        SaveRevision{"r2", "main", "r1", "ab", 3, "pc", "2024-01-01T00:00:00.000Z"}}});
    EXPECT_EQ(error_from_status(409, conflict), expected_conflict);
    EXPECT_EQ(error_from_status(409, conflict_without_head),
              ApiCallError(ApiCallError::Server{409, "save-conflict", "moved on"}));
    EXPECT_EQ(error_from_status(409, other_409),
              ApiCallError(ApiCallError::Server{409, "slot-locked", "Locked."}));
    EXPECT_EQ(error_from_status(409, ""),
              ApiCallError(ApiCallError::Server{409, "http-409", "The server answered 409."}));
    // The body names the code bad-slug, but for a 404 it isn't used. With a 400 the same body
    // keeps its code and message.
    EXPECT_EQ(error_from_status(404, refusal), ApiCallError(ApiCallError::NotFound{}));
    EXPECT_EQ(error_from_status(400, refusal),
              ApiCallError(ApiCallError::Server{400, "bad-slug", "That's no game."}));
    EXPECT_EQ(error_from_status(502, "<html>"),
              ApiCallError(ApiCallError::Server{502, "http-502", "The server answered 502."}));
}

// The last field of the core error says whether it is transient. For Server errors the status
// decides: 429 and 500 are transient, 400 and 499 aren't. A network failure is transient too,
// while a save conflict or an unreadable answer isn't.
TEST(ApiCallErrorTest, CodesSentencesAndTransience) {
    struct Case {
        ApiCallError error;
        core::CoreError core;
    };
    const Case cases[] = {
        {ApiCallError::NotSignedIn{}, {"not-signed-in", "You're not signed in.", false}},
        {ApiCallError::NotFound{}, {"not-found", "Not found.", false}},
        {ApiCallError::Network{"timed out"},
         {"network", "Couldn't reach the Tovrin Launcher server (timed out).", true}},
        {ApiCallError::Server{400, "bad-slug", "That's no game."},
         {"bad-slug", "That's no game.", false}},
        {ApiCallError::Server{429, "http-429", "The server answered 429."},
         {"http-429", "The server answered 429.", true}},
        {ApiCallError::Server{499, "x", "y"}, {"x", "y", false}},
        {ApiCallError::Server{500, "x", "y"}, {"x", "y", true}},
        {ApiCallError::SaveConflict{},
         {"save-conflict", "The save on the server changed since this computer last synced it.",
          false}},
        {ApiCallError::Decode{"too large"},
         {"decode", "The server's answer is unreadable (too large).", false}},
        {ApiCallError::Auth{"Tovrin ID refused: nope."},
         {"auth", "Tovrin ID refused: nope.", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.into_core(), c.core) << c.core.code();
        // code() and message() have to agree with into_core(), so that callers get the same text
        // by either way.
        EXPECT_EQ(c.error.code(), c.core.code());
        EXPECT_EQ(c.error.message(), c.core.message());
    }
}

}  // namespace
}  // namespace api
