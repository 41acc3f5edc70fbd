/*
 * Pins down the stored session's JSON by sending each input through Session::deserialize and
 * serialize and comparing the result with an exact text. A failed read becomes text as well, so
 * accepted and rejected inputs share one table, and the error's wording and column are part of
 * what is checked.
 */
#include "auth/session_record.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace auth {
namespace {

using json::testing::Case;
using json::testing::check;

// The record through its own reader and writer.
std::string round_trip(std::string_view input) {
    auto record = Session::deserialize(input);
    if (!record) {
        return json::testing::failure(record.error());
    }
    return record->serialize();
}

// Absent optional fields come back as explicit nulls and unknown ones are dropped. A missing field
// is reported at the closing brace, column 16 for the 16 characters of {"clientId":"c"}, since
// only there is it known to be absent. The expiry is a signed 64-bit integer: -60 passes,
// 9223372036854775808 is one too large. In array form three elements leave the last two fields
// null, but two are an error, although an object may omit refreshToken.
TEST(SessionRecord, Golden) {
    const Case cases[] = {
        {"session with nothing optional", round_trip,
         R"({"person":{"sub":"u1","name":"Ann"},"clientId":"c","unknown":[{}]})",
         R"({"person":{"sub":"u1","name":"Ann","email":null},"clientId":"c",)"
         R"("refreshToken":null,"accessToken":null,"accessExpiresAt":null})"},
        {"session without person", round_trip, R"({"clientId":"c"})",
         "error: missing field `person` at line 1 column 16"},
        {"session without clientId", round_trip, R"({"person":{"sub":"u"}})",
         "error: missing field `clientId` at line 1 column 22"},
        {"negative expiry", round_trip,
         R"({"person":{"sub":"u"},"clientId":"c","accessExpiresAt":-60})",
         R"({"person":{"sub":"u","name":null,"email":null},"clientId":"c","refreshToken":null,)"
         R"("accessToken":null,"accessExpiresAt":-60})"},
        {"fractional expiry", round_trip,
         R"({"person":{"sub":"u"},"clientId":"c","accessExpiresAt":1.5})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 column 58"},
        {"expiry above 63 bits", round_trip,
         R"({"person":{"sub":"u"},"clientId":"c","accessExpiresAt":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 74"},
        {"three-element array", round_trip, std::string_view(R"([{"sub":"u"},"c","r"])"),
         R"({"person":{"sub":"u","name":null,"email":null},"clientId":"c","refreshToken":"r",)"
         R"("accessToken":null,"accessExpiresAt":null})"},
        {"two-element array", round_trip, R"([{"sub":"u"},"c"])",
         "error: invalid length 2, expected struct Session with 5 elements at line 1 column 17"},
        {"text after the session", round_trip, R"({"person":{"sub":"u"},"clientId":"c"} {})",
         "error: trailing characters at line 1 column 39"},
    };
    check(cases);
}

}  // namespace
}  // namespace auth
