/*
 * Checks how account, launch-option and update-setting records are read from JSON and written
 * back, including the exact text of the errors. Each test hands `check` a table of inputs with the
 * expected text and a function that writes the record. `check` parses an input, builds the record
 * from the parsed value and compares either the written record or the error message. The cases
 * share no state, so they can be added or reordered freely.
 */
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "settings/account_settings.h"
#include "settings/launch_options.h"
#include "settings/update_settings.h"

namespace settings {
namespace {

struct Case {
    std::string_view input;
    std::string output;  // the record written back, or "error: " and the reader's message
};

// Runs each input through a reader and a writer of the record.
template <class T, class Write>
void check(std::initializer_list<Case> cases, Write write) {
    for (const Case& c : cases) {
        auto value = json::parse(c.input);
        // Input that isn't JSON at all fails here and ends this `check` call, skipping its
        // remaining cases. Expected errors must therefore come from reading the record, not from
        // parsing the text.
        ASSERT_TRUE(value.has_value()) << c.input;
        const auto record = T::deserialize_from_value(*value);
        // Only the chosen branch runs, so `error()` is read only when there is no record.
        EXPECT_EQ(record ? write(*record) : "error: " + record.error().message(), c.output)
            << c.input;
    }
}

// The account record has no `to_json`, so its text is made from the object value, whose keys are
// in byte order: `apiUrl` comes first although `issuer` is declared first.
std::string stored(const AccountSettings& a) {
    return json::write_value(a.to_value());
}

// A missing key keeps its default, while null empties an optional field and is an error for
// `issuer`. Arrays fill fields in the record's order, so in `["i",null,null,"a",true,1]` the
// fourth element becomes `apiUrl`; a seventh element is refused, though an unknown key is ignored.
TEST(AccountSettingsRecord, DefaultsNullsAndArrays) {
    // Both URLs come from the build configuration, so this text matches only a build that sets
    // these values.
    const std::string defaults =
        R"({"apiUrl":"https://api.tovrin.com","clientId":"set-me-tovrin-launcher-desktop",)"
        R"("imageCacheMib":200,"issuer":"https://id.tovrin.com","offlineMode":false,"scopes":null})";
    check<AccountSettings>(
        {
            {"{}", defaults},
            {"[]", defaults},
            {R"({"offlineMode":true})",
             R"({"apiUrl":"https://api.tovrin.com","clientId":"set-me-tovrin-launcher-desktop",)"
             R"("imageCacheMib":200,"issuer":"https://id.tovrin.com","offlineMode":true,"scopes":null})"},
            {R"({"clientId":null,"scopes":"openid","unknown":1,"imageCacheMib":0})",
             R"({"apiUrl":"https://api.tovrin.com","clientId":null,"imageCacheMib":0,)"
             R"("issuer":"https://id.tovrin.com","offlineMode":false,"scopes":"openid"})"},
            {R"(["https://idp"])",
             R"({"apiUrl":"https://api.tovrin.com","clientId":"set-me-tovrin-launcher-desktop",)"
             R"("imageCacheMib":200,"issuer":"https://idp","offlineMode":false,"scopes":null})"},
            {R"(["i",null,null,"a",true,1])",
             R"({"apiUrl":"a","clientId":null,"imageCacheMib":1,"issuer":"i","offlineMode":true,"scopes":null})"},
            {R"(["i",null,null,"a",true,1,7])",
             "error: invalid length 7, expected fewer elements in array"},
            {R"({"issuer":null})", "error: invalid type: null, expected a string"},
            {R"({"imageCacheMib":-1})", "error: invalid value: integer `-1`, expected u64"},
            {R"({"imageCacheMib":200.0})",
             "error: invalid type: floating point `200.0`, expected u64"},
            {R"({"offlineMode":"true"})",
             "error: invalid type: string \"true\", expected a boolean"},
            {R"("x")", "error: invalid type: string \"x\", expected struct AccountSettings"},
        },
        stored);
}

TEST(LaunchOptionsRecord, DefaultsAndOrder) {
    // Joins both written forms with one space, which is why the first half of each expected text
    // ends in a space. `to_json` keeps the record's order, `extraArgs` before `env`; the object
    // value puts `env` first.
    const auto both = [](const LaunchOptions& o) {
        return o.to_json() + " " + json::write_value(o.to_value());
    };
    check<LaunchOptions>(
        {
            {"{}", R"({"extraArgs":"","env":{},"skipCloudSaves":false} )"
                   R"({"env":{},"extraArgs":"","skipCloudSaves":false})"},
            {"[]", R"({"extraArgs":"","env":{},"skipCloudSaves":false} )"
                   R"({"env":{},"extraArgs":"","skipCloudSaves":false})"},
            {R"({"env":{"B":"2","A":"1","":"e"},"extraArgs":"-x \"a b\"","other":[1]})",
             R"({"extraArgs":"-x \"a b\"","env":{"":"e","A":"1","B":"2"},"skipCloudSaves":false} )"
             R"({"env":{"":"e","A":"1","B":"2"},"extraArgs":"-x \"a b\"","skipCloudSaves":false})"},
            {R"(["--fast",{},true])", R"({"extraArgs":"--fast","env":{},"skipCloudSaves":true} )"
                                      R"({"env":{},"extraArgs":"--fast","skipCloudSaves":true})"},
            {R"({"env":{"A":1}})", "error: invalid type: integer `1`, expected a string"},
            {R"({"env":null})", "error: invalid type: null, expected a map"},
            {R"({"extraArgs":null})", "error: invalid type: null, expected a string"},
            {R"(7)", "error: invalid type: integer `7`, expected struct LaunchOptions"},
        },
        both);
}

// Nothing is defaulted here: `{}` fails on the first missing key, and an array needs both
// elements, whereas the other two records accept `[]`.
TEST(UpdateSettingsRecord, BothKeysRequired) {
    check<UpdateSettings>(
        {
            {R"({"checkForUpdates":false,"channel":"beta"})",
             R"({"checkForUpdates":false,"channel":"beta"})"},
            {R"([false,"beta"])", R"({"checkForUpdates":false,"channel":"beta"})"},
            {"{}", "error: missing field `checkForUpdates`"},
            {R"({"checkForUpdates":true})", "error: missing field `channel`"},
            {R"({"checkForUpdates":true,"channel":"nightly"})",
             "error: unknown variant `nightly`, expected `stable` or `beta`"},
            {R"([true])",
             "error: invalid length 1, expected struct UpdateSettings with 2 elements"},
            {R"(null)", "error: invalid type: null, expected struct UpdateSettings"},
        },
        [](const UpdateSettings& u) { return u.to_json(); });
}

}  // namespace
}  // namespace settings
