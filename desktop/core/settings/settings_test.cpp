/*
 * Checks loading, parsing, schema checking and saving of settings.json against exact texts: the
 * record produced, the error message, and what the folder holds afterwards. Most cases write a
 * small file into a fresh temporary folder, run one function and compare. The split they guard is
 * between invalid content, which a load moves aside, and newer or unreadable files, which stay in
 * place. Layout and messages are compared literally, so a change of key order or wording fails
 * here.
 */
#include "settings/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "testing/temp_dir.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using Names = std::vector<std::string>;

// Compared byte for byte: two-space indentation, absent optionals written as null, and no newline
// after the closing brace.
constexpr std::string_view default_file = R"({
  "schemaVersion": 1,
  "theme": "system",
  "libraryDir": null,
  "updateChannel": "stable",
  "checkForUpdates": true,
  "downloadLimitKib": null,
  "downloadConnections": 4,
  "closeToTray": false
})";

// What a load does to one file: the record it gives (as the compact command form) and the
// folder's content afterwards.
struct LoadCase {
    const char* name;
    std::string file;
    std::string record;
    Names folder;
};

// The defaults in the compact form of to_json, which a load gives both for an empty object and for
// a file it cannot use.
const std::string defaults =
    R"({"schemaVersion":1,"theme":"system","libraryDir":null,"updateChannel":"stable",)"
    R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})";
const Names kept_in_place{"settings.json"};
const Names moved_aside{"settings.json.corrupt"};

TEST(LoadOrDefault, DamagedFilesAreMovedAsideAndOthersLeftAlone) {
    // Null separates the two field kinds: an optional one such as downloadLimitKib takes it as
    // absent, while a defaulted one such as theme refuses it and the file is moved. Numbers must
    // be written as integers, so 1.0 and 4.0 fail, and 4294967296 is one more than 32 bits hold.
    // When a key is repeated the last value counts. Text that is not UTF-8 is reported as an Io
    // error, not as Invalid, which is why that file stays.
    const LoadCase cases[] = {
        {"empty file", "", defaults, moved_aside},
        {"array", "[]", defaults, moved_aside},
        {"empty object", "{}", defaults, kept_in_place},
        {"schema 0 is read as 1", R"({"schemaVersion":0,"theme":"dark"})",
         R"({"schemaVersion":1,"theme":"dark","libraryDir":null,"updateChannel":"stable",)"
         R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})",
         kept_in_place},
        {"newer schema", R"({"schemaVersion":2,"theme":"dark"})", defaults, kept_in_place},
        {"schema as text", R"({"schemaVersion":"1"})", defaults, moved_aside},
        {"negative schema", R"({"schemaVersion":-1})", defaults, moved_aside},
        {"schema with a fraction", R"({"schemaVersion":1.0})", defaults, moved_aside},
        {"null bool", R"({"checkForUpdates":null})", defaults, moved_aside},
        {"null theme", R"({"theme":null})", defaults, moved_aside},
        {"null limit is no limit", R"({"downloadLimitKib":null,"closeToTray":true})",
         R"({"schemaVersion":1,"theme":"system","libraryDir":null,"updateChannel":"stable",)"
         R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,"closeToTray":true})",
         kept_in_place},
        {"zero limit stays zero", R"({"downloadLimitKib":0})",
         R"({"schemaVersion":1,"theme":"system","libraryDir":null,"updateChannel":"stable",)"
         R"("checkForUpdates":true,"downloadLimitKib":0,"downloadConnections":4,"closeToTray":false})",
         kept_in_place},
        {"capital theme", R"({"theme":"Dark"})", defaults, moved_aside},
        {"connections above 32 bits", R"({"downloadConnections":4294967296})", defaults,
         moved_aside},
        {"connections written as 4.0", R"({"downloadConnections":4.0})", defaults, moved_aside},
        {"theme given twice", R"({"theme":"dark","theme":"light"})",
         R"({"schemaVersion":1,"theme":"light","libraryDir":null,"updateChannel":"stable",)"
         R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})",
         kept_in_place},
        {"theme as a one-key object", R"({"theme":{"dark":null},"updateChannel":"beta"})",
         R"({"schemaVersion":1,"theme":"dark","libraryDir":null,"updateChannel":"beta",)"
         R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})",
         kept_in_place},
        {"empty library folder is a path", R"({"libraryDir":""})",
         R"({"schemaVersion":1,"theme":"system","libraryDir":"","updateChannel":"stable",)"
         R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})",
         kept_in_place},
        {"library folder of another type", R"({"libraryDir":7})", defaults, moved_aside},
        {"text that is not UTF-8", "{\"libraryDir\":\"\xff\"}", defaults, kept_in_place},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "settings.json", c.file);
        // The load has to come before the folder is listed, because the rename happens inside it.
        EXPECT_EQ(load_or_default(tmp / "settings.json").to_json(), c.record);
        EXPECT_EQ(folder_names(tmp.path()), c.folder);
        // The original bytes must survive under either name. The schema 0 file, for example, gives
        // a record with version 1 but still reads 0 on disk, since a load writes nothing back.
        if (c.folder == kept_in_place) {
            EXPECT_EQ(read_file(tmp / "settings.json"), c.file);
        } else {
            EXPECT_EQ(read_file(tmp / "settings.json.corrupt"), c.file);
        }
    }
}

TEST(Parse, ErrorMessages) {
    // The truncated object is nine bytes long, hence column 9. A schemaVersion of 7 fits 32 bits
    // and counts as newer, but 4294967296 does not fit and is reported as invalid. In the last
    // case 0xC3 opens a two-byte sequence that 0x28 cannot continue; the UTF-8 check runs before
    // the JSON parser, so the message is the Io one.
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {"", "settings file is not valid: EOF while parsing a value at line 1 column 0"},
        {"{\"theme\":", "settings file is not valid: EOF while parsing a value at line 1 column 9"},
        {"[1]", "settings file is not valid: not a JSON object"},
        {R"({"schemaVersion":1.0})", "settings file is not valid: schemaVersion"},
        {R"({"schemaVersion":4294967296})", "settings file is not valid: schemaVersion"},
        {R"({"schemaVersion":7})",
         "settings file is from a newer launcher (schema 7, this one knows 1)"},
        {R"({"theme":"Dark"})",
         "settings file is not valid: unknown variant `Dark`, expected one of `system`, "
         "`light`, `dark`"},
        {R"({"updateChannel":"nightly"})",
         "settings file is not valid: unknown variant `nightly`, expected `stable` or `beta`"},
        {R"({"checkForUpdates":null})",
         "settings file is not valid: invalid type: null, expected a boolean"},
        {R"({"downloadConnections":-1})",
         "settings file is not valid: invalid value: integer `-1`, expected u32"},
        {"{\"a\":\"\xC3\x28\"}", "settings file: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_file(tmp / "settings.json", c.file);
        const auto parsed = parse(tmp / "settings.json");
        ASSERT_FALSE(parsed.has_value()) << c.file;
        EXPECT_EQ(parsed.error().message(), c.message) << c.file;
    }
}

// Only "no such file" is turned into the defaults by parse; other read errors are returned.
// load_or_default hides them behind the defaults as well, but does not rename, so the folder must
// still be there under its own name.
TEST(Parse, MissingFileGivesTheDefaultsAndAFolderIsAnIoError) {
    TempDir tmp;
    EXPECT_EQ(parse(tmp / "settings.json"), Settings{});
    fs::create_directory(tmp / "settings.json");
    const auto parsed = parse(tmp / "settings.json");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "settings file: Is a directory (os error 21)");
    EXPECT_EQ(load_or_default(tmp / "settings.json"), Settings{});
    EXPECT_TRUE(fs::is_directory(tmp / "settings.json"));
}

TEST(Parse, OversizedFileIsAnIoErrorAndStaysInPlace) {
    TempDir tmp;
    const fs::path path = tmp / "settings.json";
    write_file(path, "{}");
    // 64 MiB is four times the 16 MiB that parse accepts. The size decides before the content is
    // looked at; otherwise the zero bytes after the braces would make the file invalid and the
    // load would move it aside.
    fs::resize_file(path, 64 * 1024 * 1024);  // sparse: costs no disk
    const auto parsed = parse(path);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "settings file: file is too large");
    EXPECT_EQ(load_or_default(path), Settings{});
    EXPECT_EQ(folder_names(tmp.path()), kept_in_place);

    // A device is not read at all.
    const auto endless = parse("/dev/zero");
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error().message(), "settings file: is a device, not a regular file");
}

// The second load finds no file, because the first renamed it, and so gives the defaults without
// touching the copy. The later file "[2]" is valid JSON but not an object, so it is moved too. The
// rename replaces the earlier copy, so only the latest damaged file is kept.
TEST(LoadOrDefault, SameDamagedFileTwiceAndALaterOneReplacesTheFirst) {
    TempDir tmp;
    const fs::path path = tmp / "settings.json";
    write_file(path, "not json");
    EXPECT_EQ(load_or_default(path), Settings{});
    EXPECT_EQ(load_or_default(path), Settings{});
    EXPECT_EQ(folder_names(tmp.path()), moved_aside);
    write_file(path, "[2]");
    EXPECT_EQ(load_or_default(path), Settings{});
    EXPECT_EQ(folder_names(tmp.path()), moved_aside);
    EXPECT_EQ(read_file(tmp / "settings.json.corrupt"), "[2]");
}

TEST(Save, DefaultsHaveTheExactFileLayout) {
    TempDir tmp;
    ASSERT_TRUE(save(Settings{}, tmp / "settings.json").has_value());
    EXPECT_EQ(read_file(tmp / "settings.json"), default_file);
    // Shows that save writes the text of file_text unaltered.
    EXPECT_EQ(file_text(Settings{}), default_file);
}

TEST(Save, KeptKeysSurviveALoadAndASaveInByteOrder) {
    TempDir tmp;
    const fs::path path = tmp / "settings.json";
    // The input is deliberately out of order. On saving, the record's own keys come first in their
    // fixed order, then the kept ones by byte value: "Zed" precedes "account" because capitals
    // sort before small letters. Nested objects are sorted as well, while arrays keep their order.
    // Numbers are written anew, so 2.50 becomes 2.5.
    write_file(path, R"({"zeta": [1, 2.50, {"b": null, "a": "x"}],
        "gameOptions": {"zork": {"skipCloudSaves": true}, "alpha": {"env": {}, "extraArgs": ""}},
        "theme": "dark", "Zed": true, "account": {"offlineMode": true, "apiUrl": "https://a"},
        "downloadLimitKib": 512, "libraryDir": "/games", "schemaVersion": 1, "empty": []})");
    const Settings loaded = load_or_default(path);
    ASSERT_TRUE(save(loaded, path).has_value());
    EXPECT_EQ(read_file(path), R"({
  "schemaVersion": 1,
  "theme": "dark",
  "libraryDir": "/games",
  "updateChannel": "stable",
  "checkForUpdates": true,
  "downloadLimitKib": 512,
  "downloadConnections": 4,
  "closeToTray": false,
  "Zed": true,
  "account": {
    "apiUrl": "https://a",
    "offlineMode": true
  },
  "empty": [],
  "gameOptions": {
    "alpha": {
      "env": {},
      "extraArgs": ""
    },
    "zork": {
      "skipCloudSaves": true
    }
  },
  "zeta": [
    1,
    2.5,
    {
      "a": "x",
      "b": null
    }
  ]
})");
    // Loading the saved text gives an equal record, so the new key order and number form lose
    // nothing the record compares.
    EXPECT_EQ(load_or_default(path), loaded);
}

// save does not look at the file it replaces; the refusal to overwrite a newer one lives in
// SettingsStore::update. Here the load gives the defaults and leaves the file alone, then the
// direct save replaces it and the dark theme is gone. Code that must keep a newer file has to go
// through the store.
TEST(Save, NewerFileIsReplacedByTheNextSave) {
    TempDir tmp;
    const fs::path path = tmp / "settings.json";
    write_file(path, R"({"schemaVersion":2,"theme":"dark"})");
    const Settings loaded = load_or_default(path);
    EXPECT_EQ(read_file(path), R"({"schemaVersion":2,"theme":"dark"})");
    ASSERT_TRUE(save(loaded, path).has_value());
    EXPECT_EQ(read_file(path), default_file);
}

TEST(Save, UnwritableTargetIsAnIoErrorAndLeavesTheFolderAlone) {
    TempDir tmp;
    write_file(tmp / "blocker", "x");
    // "blocker" is a regular file used as a folder in the path, so the write fails whatever the
    // user's permissions are.
    const auto saved = save(Settings{}, tmp / "blocker/settings.json");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "settings file: Not a directory (os error 20)");
    EXPECT_EQ(read_file(tmp / "blocker"), "x");
}

json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one. On bad text the caller gets a default Value and the test is
    // still marked as failed.
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : json::Value();
}

// Version 7 passes through unchanged, since deserialize_arg does not call check_schema and to_json
// prints the record's own number; file_text would set it to 1 on a save. Failures get the prefix
// "error: ", so one column can hold either outcome.
TEST(DeserializeArg, SameRulesWithoutSchemaCheck) {
    const struct {
        std::string_view argument;
        std::string result;
    } cases[] = {
        {R"({"schemaVersion":7,"theme":"light","gameOptions":{"g":{}}})",
         R"({"schemaVersion":7,"theme":"light","libraryDir":null,"updateChannel":"stable",)"
         R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,)"
         R"("closeToTray":false,"gameOptions":{"g":{}}})"},
        {R"([])", "error: invalid type: sequence, expected struct Settings"},
        {R"("dark")", "error: invalid type: string \"dark\", expected struct Settings"},
        {R"({"closeToTray":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
        {R"({"downloadLimitKib":-5})", "error: invalid value: integer `-5`, expected u32"},
    };
    for (const auto& c : cases) {
        const auto record = Settings::deserialize_arg(parsed(c.argument));
        EXPECT_EQ(record ? record->to_json() : "error: " + record.error().message(), c.result)
            << c.argument;
    }
}

// An argument stands for the whole record and is not merged with the file. Keys it leaves out,
// here account and gameOptions, are gone after the save, so a caller that wants them kept must
// send them back.
TEST(DeserializeArg, ArgumentWithoutKeptKeysDropsThemFromTheFile) {
    TempDir tmp;
    const fs::path path = tmp / "settings.json";
    write_file(path, R"({"account":{"offlineMode":true},"gameOptions":{}})");
    // Makes sure there were kept keys to lose; without this the last check could pass for the
    // wrong reason.
    EXPECT_FALSE(load_or_default(path).kept.empty());
    const auto sent = Settings::deserialize_arg(parsed(R"({"theme":"dark"})"));
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(save(*sent, path).has_value());
    EXPECT_TRUE(load_or_default(path).kept.empty());
}

// A missing version is accepted and added, but a null one is present with the wrong kind and so
// refused. Version 0 is raised to 1 with its other keys untouched, and 3 is above the known 1, so
// it is reported as newer.
TEST(CheckSchema, SetsTheVersionToOne) {
    const struct {
        std::string_view input;
        std::string output;
    } cases[] = {
        {"{}", R"({"schemaVersion":1})"},
        {R"({"schemaVersion":0,"x":2})", R"({"schemaVersion":1,"x":2})"},
        {R"({"schemaVersion":1})", R"({"schemaVersion":1})"},
        {R"({"schemaVersion":null})", "settings file is not valid: schemaVersion"},
        {R"({"schemaVersion":3})",
         "settings file is from a newer launcher (schema 3, this one knows 1)"},
    };
    for (const auto& c : cases) {
        const auto checked = check_schema(parsed(c.input));
        EXPECT_EQ(checked ? json::write_value(*checked) : checked.error().message(), c.output);
    }
}

}  // namespace
}  // namespace settings
