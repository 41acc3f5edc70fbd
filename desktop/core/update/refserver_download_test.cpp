// Package downloads from the reference server (tools/refserver): its signed answers, its
// packages and its fault rules, with the control override standing in for a lying record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_service.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"
#include "update/http.h"

namespace update {
namespace {

using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

using core::testing::source_dir;

using testing::run_quietly;

// One reference server with one published linux x64 release, for the whole suite.
class RefServerDownloadTest : public ::testing::Test {
  protected:
    // Runs once for the suite. Each early return leaves base empty, and SetUp() takes an empty
    // base to mean that there is no server.
    static void SetUpTestSuite() {
        // run_quietly() gives -1 when the program can't be started, so a missing node and a
        // failing one are handled alike.
        if (source_dir().empty() || run_quietly({"node", "--version"}) != 0) {
            return;
        }
        data = std::make_unique<TempDir>();
        package = std::string(5 * 65536 + 321, '\0');
        // The package is 5 * 65536 + 321 = 328001 bytes. The values run 0, 76, 152, 228, 51 and so
        // on, and repeat every 253 bytes. As 65536 isn't a multiple of 253, the second block of
        // that size starts at another point of the pattern (i % 253 is 9), so swapped or repeated
        // blocks change the content.
        for (std::size_t i = 0; i < package.size(); ++i) {
            package[i] = static_cast<char>((i * 7919) % 253);
        }
        write_file(*data / "Tovrin.AppImage", package);
        const std::string refserver = source_dir() + "/tools/refserver";
        // Published into the data folder before the server starts on the same folder.
        if (run_quietly({"node", refserver, "publish-launcher", "--version", "1.2.0", "--channel",
                         "stable", "--platform", "linux", "--arch", "x64", "--file",
                         (*data / "Tovrin.AppImage").string(), "--data",
                         (*data / "rs").string()}) != 0) {
            return;
        }
        // Uses the development keys, whose signatures the checks below verify with trusted_keys().
        auto started = core::testing::RefServerProcess::start(
            {"--data", (*data / "rs").string(), "--key-dir", tovrin::build_config::dev_key_dir});
        if (started) {
            server = std::make_unique<core::testing::RefServerProcess>(std::move(*started));
            base = server->base_url();
            ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        // The server goes first, because its process works in the folder that data deletes.
        server.reset();
        data.reset();
    }

    void SetUp() override {
        if (base.empty()) {
            TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start (is node installed?)");
        }
        auto built = http::UpdateClient::create(base + "/api/v1", "tovrin-launcher/0.1.0");
        ASSERT_TRUE(built.has_value());
        client.emplace(std::move(*built));
        // The server outlives each test, so fault rules and the record override of an earlier test
        // are removed first. This must come before the check, or published could hold a changed
        // record.
        remove("/__control/faults");
        remove("/__control/launcher-update");
        auto checked = http::check(
            *client, testing::trusted_keys(),
            {"0.1.0", LauncherPlatform::linux, LauncherArch::x64, LauncherChannel::stable});
        ASSERT_TRUE(checked.has_value() && checked->has_value());
        // The first star opens the result of the check, the second the optional update in it.
        record = **checked;
        published = record;
    }

    // A failed ASSERT in here returns from this function only; the calling test goes on, marked as
    // failed.
    void post(const std::string& path, const std::string& body) {
        auto sent = client->http().send(
            {net::Method::post, base + path, {{"content-type", "application/json"}}, body});
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(sent->head.status, 200) << sent->body;
    }
    // The HTTP client sends no DELETE; curl does, for the test.
    static void remove(const std::string& path) {
        // With -f, curl exits with an error on HTTP statuses of 400 and above, so the exit code is
        // enough. SSL_CERT_FILE was set by SetUpTestSuite() together with base.
        ASSERT_EQ(run_quietly({"curl", "-sf", "-o", "/dev/null", "--cacert",
                               std::getenv("SSL_CERT_FILE"), "-X", "DELETE", base + path}),
                  0);
    }

    // Serves the record with some fields changed, signed as it is.
    void serve_changed(const std::function<void(testing::RecordSpec&)>& change) {
        // Starts from published and not from record, so that the changes of one case don't pile up
        // on those of the case before. Fields that aren't copied keep the defaults of RecordSpec.
        testing::RecordSpec spec;
        spec.url = published.url;
        spec.sha256 = published.sha256;
        spec.size = published.size;
        spec.pubDate = published.pubDate;
        spec.notes = published.notes;
        change(spec);
        // The payload goes in as a JSON object, not as a quoted string.
        post("/__control/launcher-update", "{\"payload\":" + testing::payload_json(spec) + "}");
        // Fetches the changed record through a normal check, so the download works with a record
        // whose signature was accepted.
        auto checked = http::check(
            *client, testing::trusted_keys(),
            {"0.1.0", LauncherPlatform::linux, LauncherArch::x64, LauncherChannel::stable});
        ASSERT_TRUE(checked.has_value() && checked->has_value());
        record = **checked;
    }

    std::expected<DownloadedUpdate, UpdateError> download() {
        // Clears the report of an earlier download, which would otherwise pass for one of this
        // call.
        last = {};
        return http::download(*client, record, updates.path(),
                              [this](std::uint64_t done, std::uint64_t total) {
                                  last = {done, total};
                              });
    }

    // The static members are shared by the whole suite and filled once; the others are new for
    // each test, including the updates folder.
    static inline std::unique_ptr<TempDir> data;
    static inline std::string package;
    static inline std::unique_ptr<core::testing::RefServerProcess> server;
    static inline std::string base;
    std::optional<http::UpdateClient> client;
    // What download() asks for; serve_changed() replaces it.
    LauncherUpdate record;
    LauncherUpdate published;  // as the server publishes it
    TempDir updates;
    std::pair<std::uint64_t, std::uint64_t> last;
};

TEST_F(RefServerDownloadTest, TheExactPackageAndALeftoverPartialFile) {
    // Longer than the package, 900000 against 328001 bytes: if the download wrote over it without
    // cutting it, a tail of z would remain, and if it appended, the start would be wrong.
    write_file(updates / "tovrin-launcher-1.2.0.part", std::string(900000, 'z'));
    auto got = download();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(read_file(got->path), package);
    EXPECT_EQ(folder_names(updates.path()),
              std::vector<std::string>{"tovrin-launcher-1.2.0.AppImage"});
    const std::pair<std::uint64_t, std::uint64_t> whole(package.size(), package.size());
    EXPECT_EQ(last, whole);
}

TEST_F(RefServerDownloadTest, ABodyThatDiffersFromTheRecordLeavesNothing) {
    const std::uint64_t size = package.size();
    // Changes the first digit to another valid one, f to e and anything else to f. The hash stays
    // well formed, so the refusal must come from comparing it with the body.
    std::string digit_off = record.sha256;
    digit_off[0] = digit_off[0] == 'f' ? 'e' : 'f';
    // With 328000 signed, the body is refused for going past the limit, and its full length isn't
    // named. With 328002 signed, the body ends first and both lengths are named: 328001 bytes,
    // signed 328002. The third case has the right size and fails on the hash. An empty text marks
    // the case where the package request itself is refused.
    const std::pair<std::function<void(testing::RecordSpec&)>, std::string> cases[] = {
        {[&](testing::RecordSpec& r) { r.size = size - 1; },
         "more than the signed " + std::to_string(size - 1) + " bytes"},
        {[&](testing::RecordSpec& r) { r.size = size + 1; },
         std::to_string(size) + " bytes, signed " + std::to_string(size + 1)},
        {[&](testing::RecordSpec& r) { r.sha256 = digit_off; },
         "sha256 " + record.sha256 + ", signed " + digit_off},
        {[&](testing::RecordSpec& r) { r.url += "-absent"; }, ""},
    };
    for (const auto& [change, text] : cases) {
        serve_changed(change);
        auto got = download();
        ASSERT_FALSE(got.has_value()) << text;
        if (text.empty()) {
            EXPECT_EQ(got.error().message(), "the update server answered 404");
        } else {
            EXPECT_EQ(got.error().message(),
                      "the download doesn't match the signed update: " + text);
        }
        EXPECT_TRUE(folder_names(updates.path()).empty()) << text;
    }
}

TEST_F(RefServerDownloadTest, ABodyCutShortIsANetworkFailure) {
    // Ends the connection after 100000 of the 328001 bytes, for one request only.
    post("/__control/faults",
         R"({"match":{"route":"/launcher/packages/{name}"},"closeAfterBytes":100000,"times":1})");
    auto cut = download();
    ASSERT_FALSE(cut.has_value());
    // A short body is told apart from a wrong one: the connection failed, so it isn't reported as
    // a mismatch with the record.
    EXPECT_TRUE(cut.error().is<UpdateError::Network>()) << cut.error().message();
    EXPECT_TRUE(folder_names(updates.path()).empty());
    EXPECT_TRUE(download().has_value());  // the rule is spent
}

}  // namespace
}  // namespace update
