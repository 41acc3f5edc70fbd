/*
 * Runs the update check from a signed answer to an offered update or a refusal, first without a
 * network and then against a local test service. The table tests change one default record, sign
 * it and pass the parsed answer to check_for_update with the test keys, comparing whole messages
 * so that the order of the rules is fixed too. The fetch tests send real requests through an
 * UpdateClient, where an error, an empty optional and a record are three separate outcomes. The
 * tests in between cover a swapped signature and the choice of the base address.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "test_service.h"
#include "testing/test_pki.h"
#include "tovrin/build_config.h"
#include "update/http.h"
#include "update/update.h"

namespace update {
namespace {

using testing::payload_json;
using testing::RecordSpec;
using testing::signed_answer;

// The version stays at 0.1.0, so the version cases below are older than, equal to or newer than
// that number.
UpdateConfig launcher(LauncherChannel channel = LauncherChannel::stable) {
    return {"0.1.0", LauncherPlatform::linux, LauncherArch::x64, channel};
}

// Signs the record as given, even when its fields break a rule, so a refusal comes from the check
// and not from a bad signature.
std::expected<LauncherUpdate, UpdateError> validate(const RecordSpec& spec,
                                                    const UpdateConfig& config = launcher()) {
    auto answer = json::parse(signed_answer(payload_json(spec)));
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_TRUE(answer.has_value());
    return check_for_update(testing::trusted_keys(), *answer, config);
}

TEST(UpdateCheckTest, TheValidationTableInItsOrder) {
    struct Case {
        std::string name;
        // Edits a fresh default record, so a case differs from an accepted one only by what it
        // sets here.
        std::function<void(RecordSpec&)> change;
        UpdateConfig config;
        std::string message;  // empty: accepted
    };
    // Two size rules meet here. Size 0 breaks a record rule and is reported as untrusted, while
    // 2147483649 passes that rule and is refused as out of range; 2147483648 is the last size
    // accepted. Channels are not symmetric: a beta launcher takes stable updates, but a stable one
    // refuses beta.
    const Case cases[] = {
        {"valid", [](RecordSpec&) {}, launcher(), ""},
        {"record rule first", [](RecordSpec& r) { r.size = 0; }, launcher(),
         "the update isn't signed by a trusted key: invalid-size at size"},
        {"digest", [](RecordSpec& r) { r.sha256[10] = 'A'; }, launcher(),
         "the update isn't signed by a trusted key: invalid-sha256 at sha256"},
        {"link", [](RecordSpec& r) { r.url = "ftp://example.com/p"; }, launcher(),
         "the update isn't signed by a trusted key: invalid-url at url"},
        {"platform before channel",
         [](RecordSpec& r) {
             // Both fields are wrong for this launcher, so the message shows which is compared
             // first. With only one of them wrong, the order could change unnoticed.
             r.platform = "windows";
             r.channel = "beta";
         },
         launcher(), "the update is for windows-x64, not this launcher (linux-x64)"},
        {"arch", [](RecordSpec& r) { r.arch = "arm64"; }, launcher(),
         "the update is for linux-arm64, not this launcher (linux-x64)"},
        {"beta to stable", [](RecordSpec& r) { r.channel = "beta"; }, launcher(),
         "the update is for beta, not this launcher (stable)"},
        {"beta to beta", [](RecordSpec& r) { r.channel = "beta"; }, launcher(LauncherChannel::beta),
         ""},
        {"stable to beta", [](RecordSpec&) {}, launcher(LauncherChannel::beta), ""},
        {"equal", [](RecordSpec& r) { r.version = "0.1.0"; }, launcher(),
         "the update (0.1.0) isn't newer than this launcher (0.1.0)"},
        {"older", [](RecordSpec& r) { r.version = "0.0.9"; }, launcher(),
         "the update (0.0.9) isn't newer than this launcher (0.1.0)"},
        {"pre-release of the same", [](RecordSpec& r) { r.version = "0.1.0-rc.1"; }, launcher(),
         "the update (0.1.0-rc.1) isn't newer than this launcher (0.1.0)"},
        {"2 GiB", [](RecordSpec& r) { r.size = 2147483648; }, launcher(), ""},
        {"2 GiB and a byte", [](RecordSpec& r) { r.size = 2147483649; }, launcher(),
         "the update is invalid: size 2147483649 is out of range"},
        {"largest safe integer", [](RecordSpec& r) { r.size = 9007199254740991; }, launcher(),
         "the update is invalid: size 9007199254740991 is out of range"},
        {"plain http link", [](RecordSpec& r) { r.url = "http://a"; }, launcher(), ""},
    };
    for (const auto& c : cases) {
        RecordSpec spec;
        c.change(spec);
        auto got = validate(spec, c.config);
        if (c.message.empty()) {
            // The streamed error is evaluated only when the assertion fails, so reading error()
            // here never touches a result that holds a value.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
            EXPECT_EQ(got->version, spec.version) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().message(), c.message) << c.name;
        }
    }
}

TEST(UpdateCheckTest, AnEnvelopeThatDoesNotVerifyIsUntrusted) {
    // Different notes give a different payload, and so a signature that cannot fit the first one.
    RecordSpec other;
    other.notes = "other";
    auto envelope = json::read<contracts::Envelope>(signed_answer(payload_json({})));
    auto foreign = json::read<contracts::Envelope>(signed_answer(payload_json(other)));
    ASSERT_TRUE(envelope.has_value() && foreign.has_value());
    // The signature is genuine but belongs to the other payload. This tests that the signature is
    // tied to the content, not merely that it is well formed.
    envelope->sig = foreign->sig;
    auto got = check_for_update(testing::trusted_keys(), envelope->to_value(), launcher());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<UpdateError::Untrusted>());
    EXPECT_EQ(got.error().message(),
              "the update isn't signed by a trusted key: signature does not verify");
}

TEST(UpdateCheckTest, BaseAddressFromTheEnvironmentOrBuiltIn) {
    // Taken from the build configuration, so the expectations hold for whichever address is built
    // in.
    const std::string builtin = tovrin::build_config::update_url;
    struct Case {
        std::optional<std::string> variable;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, builtin},
        {"https://updates.example.com/api/v1///", "https://updates.example.com/api/v1"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://", "http:"},
        {"ftp://updates.example.com", builtin},
        {"HTTPS://updates.example.com", builtin},
        {std::string("https://\xff.example.com"), builtin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base_url_from(c.variable), c.expected) << c.variable.value_or("(unset)");
    }
    EXPECT_TRUE(builtin.starts_with("https://"));
    EXPECT_TRUE(builtin.ends_with("/api/v1"));
    ::setenv("TOVRIN_LAUNCHER_API", "https://u.example.com/api/v1/", 1);
    // The variable is read on each call and not remembered: the call after unsetenv gives the
    // built-in address again. EXPECT lets the test go on to unset it after a failure, since the
    // environment is shared by the whole process.
    EXPECT_EQ(base_url(), "https://u.example.com/api/v1");
    ::unsetenv("TOVRIN_LAUNCHER_API");
    EXPECT_EQ(base_url(), builtin);
}

class UpdateFetchTest : public ::testing::Test {
  protected:
    void SetUp() override { core::testing::trust_test_ca(); }

    http::UpdateClient client(const std::string& base) {
        // The two extra slashes must be dropped by create; otherwise the request target compared
        // below would contain them.
        auto built = http::UpdateClient::create(base + "//", "tovrin-launcher/0.1.0");
        EXPECT_TRUE(built.has_value());
        return std::move(*built);
    }
    testing::UpdateService service;
};

TEST_F(UpdateFetchTest, AsksWithTheQueryInOrderAndReadsTheAnswer) {
    const auto spec = service.offer("1.2.0", "p.AppImage", "package");
    auto got = http::check(client(service.base_url()), testing::trusted_keys(), launcher());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The outer result says whether the check worked, the inner optional whether there is an
    // update.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->version, "1.2.0");
    EXPECT_EQ((*got)->sha256, spec.sha256);

    auto requests = service.server().requests();
    // One request means that the check asks for the record only and does not fetch the package.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
              "/launcher/update?platform=linux&arch=x64&current=0.1.0&channel=stable");
    EXPECT_EQ(requests[0].header("User-Agent"), "tovrin-launcher/0.1.0");
}

TEST_F(UpdateFetchTest, AnswersOtherThanASignedRecord) {
    auto http_client = client(service.base_url());
    const auto config = launcher();

    // The status decides before the body is looked at: 204 means no update even though a body is
    // configured.
    service.answer("{\"ignored\": true}", 204);
    auto none = http::fetch_update(http_client, config);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // A 200 that isn't JSON counts as untrusted, not as a network failure. Only the start of the
    // message is compared, because the parser's own text follows.
    service.answer("<html><body>Maintenance</body></html>", 200);
    auto html = http::check(http_client, testing::trusted_keys(), config);
    ASSERT_FALSE(html.has_value());
    EXPECT_TRUE(html.error().is<UpdateError::Untrusted>());
    EXPECT_TRUE(
        html.error().message().starts_with("the update isn't signed by a trusted key: not JSON: "))
        << html.error().message();

    service.answer("busy", 503);
    auto unavailable = http::fetch_update(http_client, config);
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().message(), "the update server answered 503");

    // The answer is read up to 65,536 bytes: a signed record padded to exactly that passes.
    std::string padded = signed_answer(payload_json({}));
    // Spaces after a JSON value are allowed and lie outside the signed payload, so the padding
    // leaves the signature valid. The subtraction is unsigned and needs an answer shorter than the
    // limit.
    padded.append(http::max_answer_size - padded.size(), ' ');
    service.answer(padded, 200);
    auto at_limit = http::check(http_client, testing::trusted_keys(), config);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_TRUE(at_limit->has_value());

    // One space more fails in the fetch itself, before any signature is examined.
    service.answer(padded + " ", 200);
    auto over = http::fetch_update(http_client, config);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().is<UpdateError::Network>()) << over.error().message();
}

TEST_F(UpdateFetchTest, PlainHttpOnlyWhereTheBaseAddressIsPlainHttpAndLoopback) {
    // Must outlive the request, as it stands for a port where nothing answers.
    const core::testing::UnusedLoopbackPort unused;
    const int port = unused.port();
    auto lenient = client("http://127.0.0.1:" + std::to_string(port));
    auto refused = http::fetch_update(lenient, launcher());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "network: can't connect");  // tried: loopback

    // An address reserved for documentation. The error names the protocol rather than a failed
    // connection, which shows that no connection was attempted.
    auto elsewhere = client("http://192.0.2.1");
    auto not_tried = http::fetch_update(elsewhere, launcher());
    ASSERT_FALSE(not_tried.has_value());
    EXPECT_EQ(not_tried.error().message(), "network: Unsupported protocol");
}

}  // namespace
}  // namespace update
