/*
 * Downloads packages from a local test service into a temporary folder and checks both the result
 * and what stays on disk. Each test publishes a package with offer, may then alter the served body
 * or the record, and passes the record to the download. A success must leave exactly one file
 * under the package's final name; the failures checked for leftovers must leave the folder empty.
 * The last test covers the file names alone, without a server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_service.h"
#include "testing/fifo_drain.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "update/http.h"
#include "update/install.h"

namespace update {
namespace {

using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// Builds the record directly, without signing or checking it, so a test can hand the download a
// digest or link that the service never offered.
LauncherUpdate record_of(const testing::RecordSpec& spec) {
    LauncherUpdate update;
    update.format = spec.format;
    update.version = spec.version;
    // Fixed, whatever the spec says; it is why the packages in these tests end in .AppImage.
    update.platform = LauncherPlatform::linux;
    update.url = spec.url;
    update.sha256 = spec.sha256;
    update.size = {spec.size};
    update.notes = spec.notes;
    update.pubDate = spec.pubDate;
    return update;
}

// A package that spans several pieces and ends inside one.
std::string package_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The pattern repeats every 251 bytes, which does not divide 65536, so pieces differ at
        // their starts: byte 0 is 0, while byte 65536 is 12. A piece written twice or in the wrong
        // place therefore changes the content.
        bytes[i] = static_cast<char>((i * 131) % 251);
    }
    return bytes;
}

class UpdateDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::testing::trust_test_ca();
        auto built = http::UpdateClient::create(service.base_url(), "tovrin-launcher/0.1.0");
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference
        // the client without checking it.
        ASSERT_TRUE(built.has_value());
        client.emplace(std::move(*built));
    }

    std::expected<DownloadedUpdate, UpdateError> download(const LauncherUpdate& update) {
        // Reports belong to the latest download only; tests that download several times rely on
        // this.
        reports.clear();
        return http::download(
            *client, update, updates,
            [this](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
    }

    testing::UpdateService service;
    // Optional because the client can only be built in SetUp, after the test CA is trusted.
    std::optional<http::UpdateClient> client;
    TempDir temp;
    // Not created here: the download has to make both folders. It must be declared after temp,
    // since members are initialized in declaration order.
    std::filesystem::path updates = temp / "data" / "updates";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // 197842 bytes: three whole pieces of 65536 and a last one of 1234.
    const std::string bytes = package_bytes(3 * 65536 + 1234);
};

TEST_F(UpdateDownloadTest, AnExactBodyBecomesThePackageAndIsReportedPieceByPiece) {
    // The plus sign and the space are not kept in file names; each becomes an underscore in the
    // path expected below.
    const auto spec = service.offer("1.2.0+build 7", "p", bytes);
    auto got = download(record_of(spec));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->path, updates / "tovrin-launcher-1.2.0_build_7.AppImage");
    EXPECT_EQ(read_file(got->path), bytes);
    // The partial file must be gone as well, not only the package present.
    EXPECT_EQ(folder_names(updates), std::vector<std::string>{got->path.filename()});
    ASSERT_FALSE(reports.empty());
    const std::pair<std::uint64_t, std::uint64_t> whole(bytes.size(), bytes.size());
    EXPECT_EQ(reports.back(), whole);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        // The difference is unsigned, so a count that went backwards would wrap to a huge number
        // and fail here too.
        EXPECT_LE(reports[i].first - reports[i - 1].first, 65536u);
    }
    EXPECT_TRUE(install::sha256_file(*got).has_value());

    // Edited on disk without changing its size: the re-verification names the file.
    std::string edited = bytes;
    // Flips one bit and keeps the length, so only hashing the content can reveal the change.
    edited[100] ^= 1;
    write_file(got->path, edited);
    auto changed = install::sha256_file(*got);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message(),
              "the download doesn't match the signed update: " + got->path.string() +
                  " changed since it was downloaded");
}

TEST_F(UpdateDownloadTest, BodiesThatDoNotMatchTheRecordLeaveNothing) {
    struct Case {
        std::string name;
        std::string served;
        std::function<void(testing::RecordSpec&)> change;
        std::string message;
    };
    const std::string digest = testing::sha256_of(bytes);
    std::string off_by_one_digit = digest;
    // Swaps in another valid hex digit, so the digest keeps its form and only its value is wrong.
    off_by_one_digit[5] = off_by_one_digit[5] == '0' ? '1' : '0';
    const Case cases[] = {
        {"one byte more", bytes + "x", [](testing::RecordSpec&) {},
         "the download doesn't match the signed update: more than the signed " +
             std::to_string(bytes.size()) + " bytes"},
        {"one byte short", bytes.substr(1), [](testing::RecordSpec&) {},
         "the download doesn't match the signed update: " + std::to_string(bytes.size() - 1) +
             " bytes, signed " + std::to_string(bytes.size())},
        {"one hex digit off", bytes, [&](testing::RecordSpec& r) { r.sha256 = off_by_one_digit; },
         "the download doesn't match the signed update: sha256 " + digest + ", signed " +
             off_by_one_digit},
    };
    for (const auto& c : cases) {
        // Publishing again in each round restores a matching record and body. The record is
        // changed next and the served body last, so the signed size and digest still describe the
        // original bytes.
        auto spec = service.offer("1.2.0", "p", bytes);
        c.change(spec);
        service.put_package("p", c.served);
        auto got = download(record_of(spec));
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().message(), c.message) << c.name;
        EXPECT_TRUE(folder_names(updates).empty()) << c.name;
    }
    // The byte past the size is refused in the piece that crosses it, before it is written:
    // nothing past the last whole piece was reported.
    auto spec = service.offer("1.2.0", "p", bytes);
    // The surplus is longer than one piece, so the body goes on well after the piece in which the
    // limit is crossed.
    service.put_package("p", bytes + std::string(70000, 'x'));
    ASSERT_FALSE(download(record_of(spec)).has_value());
    ASSERT_FALSE(reports.empty());
    EXPECT_LT(reports.back().first, bytes.size() + 1);
}

TEST_F(UpdateDownloadTest, TransportAndServerFailures) {
    auto spec = service.offer("1.2.0", "p", bytes);

    // Only the link differs from a valid record, so the failure can come from nothing else.
    auto missing = spec;
    missing.url = service.package_url("absent");
    auto not_found = download(record_of(missing));
    ASSERT_FALSE(not_found.has_value());
    EXPECT_EQ(not_found.error().message(), "the update server answered 404");
    // The folder is made even when the server refuses the package.
    EXPECT_TRUE(std::filesystem::is_directory(updates));
    EXPECT_TRUE(folder_names(updates).empty());

    // The connection ends after 100000 of 197842 bytes. That is a network failure, not a mismatch
    // with the signed size.
    service.cut_package_at("p", 100000);
    auto cut = download(record_of(spec));
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().is<UpdateError::Network>()) << cut.error().message();
    EXPECT_TRUE(folder_names(updates).empty());

    // A redirect to plain http is never followed.
    auto plain = spec;
    // The same server and port, with only the scheme changed. Being on loopback is not enough to
    // allow plain http for a client built from the service's own address.
    plain.url = "http://127.0.0.1:" + std::to_string(service.server().port()) + "/packages/p";
    auto refused = download(record_of(plain));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "network: Unsupported protocol");
}

// Without a total limit only the stall limit ends a body that stops arriving; the client's
// limit is shortened to a second here. The body stops after its first byte: the transfer speed
// is averaged over the last seconds, so a stall after a large start would take several seconds
// more to fall below the limit.
TEST_F(UpdateDownloadTest, ABodyThatStallsFailsAsTimedOutAndLeavesNothing) {
    auto impatient = http::UpdateClient::create(service.base_url(), "tovrin-launcher/0.1.0",
                                                net::LowSpeedLimit{1, std::chrono::seconds(1)});
    ASSERT_TRUE(impatient.has_value());
    const auto spec = service.offer("1.2.0", "p", bytes);
    service.stall_package_at("p", 1);
    // The progress callback may be empty.
    auto stalled = http::download(*impatient, record_of(spec), updates, {});
    ASSERT_FALSE(stalled.has_value());
    EXPECT_TRUE(stalled.error().is<UpdateError::Network>()) << stalled.error().message();
    // The text separates a stall from other transport failures, which share the Network kind.
    EXPECT_EQ(stalled.error().message(), "network: timed out");
    EXPECT_TRUE(folder_names(updates).empty());
}

TEST_F(UpdateDownloadTest, ANewDownloadTruncatesThePartialFileAndReplacesThePackage) {
    const auto spec = service.offer("1.2.0", "p", bytes);
    std::filesystem::create_directories(updates);
    // Longer than the new package: without truncation, 302158 old bytes would remain behind it.
    write_file(updates / "tovrin-launcher-1.2.0.part", std::string(500000, 'z'));
    write_file(updates / "tovrin-launcher-1.2.0.AppImage", "old");
    auto got = download(record_of(spec));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(read_file(got->path), bytes);
    EXPECT_EQ(folder_names(updates), std::vector<std::string>{"tovrin-launcher-1.2.0.AppImage"});
}

TEST_F(UpdateDownloadTest, WhateverIsLeftAtThePartialNameThePackageGoesOnlyToItsOwnFile) {
    enum class Leftover { link_to_a_file, dangling_link, named_pipe };
    const auto spec = service.offer("1.2.0", "p", bytes);
    const auto partial = updates / "tovrin-launcher-1.2.0.part";
    const auto elsewhere = temp / "elsewhere";
    for (const auto leftover :
         {Leftover::link_to_a_file, Leftover::dangling_link, Leftover::named_pipe}) {
        SCOPED_TRACE(static_cast<int>(leftover));
        // Each round starts without the package and link of the round before. The outside file
        // goes too, because the dangling link must point at nothing.
        std::filesystem::remove_all(updates);
        std::filesystem::remove(elsewhere);
        std::filesystem::create_directories(updates);
        // Lives for one round and is filled only for the pipe case; the other cases skip the check
        // on it.
        std::optional<core::testing::FifoDrain> pipe;
        switch (leftover) {
            case Leftover::link_to_a_file:
                write_file(elsewhere, "keep");
                std::filesystem::create_symlink(elsewhere, partial);
                break;
            case Leftover::dangling_link:
                std::filesystem::create_symlink(elsewhere, partial);
                break;
            case Leftover::named_pipe:
                pipe.emplace(partial);
                ASSERT_TRUE(pipe->made());
                // Must start before the download, since opening a pipe for writing can block until
                // someone reads it.
                pipe->watch();
                break;
        }
        auto got = download(record_of(spec));
        if (pipe) {
            // Checked before the result is asserted, so that a download that failed is still
            // checked for waiting.
            EXPECT_TRUE(pipe->settle()) << "the download waited on the pipe";
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // Renaming a leftover link into place would give the right content under the final name,
        // but through a link.
        EXPECT_FALSE(std::filesystem::is_symlink(got->path));
        EXPECT_EQ(read_file(got->path), bytes);
        EXPECT_EQ(folder_names(updates),
                  std::vector<std::string>{"tovrin-launcher-1.2.0.AppImage"});
        // Writing through the link would overwrite "keep", and through the dangling one would
        // create the file.
        if (leftover == Leftover::link_to_a_file) {
            EXPECT_EQ(read_file(elsewhere), "keep");
        } else {
            EXPECT_FALSE(std::filesystem::exists(elsewhere));
        }
    }
}

TEST(UpdatePackageNameTest, NamesAndPartialFiles) {
    EXPECT_EQ(http::sanitize_file_name("1.2.0-beta.1"), "1.2.0-beta.1");
    EXPECT_EQ(http::sanitize_file_name("1.2.0+build 7"), "1.2.0_build_7");
    // Replacement works by character, not by byte: a two-byte letter, a three-byte sign and the
    // slash give three underscores, not six.
    EXPECT_EQ(http::sanitize_file_name("1.\xc3\xa9\xe2\x82\xac/x"), "1.___x");
    LauncherUpdate update;
    update.version = "1.2.0";
    // Each text joins the package name and its partial name. Only the last extension is replaced,
    // so ".app.tar.gz" becomes ".app.tar.part" and the dots of the version stay.
    const std::pair<LauncherPlatform, std::string> kinds[] = {
        {LauncherPlatform::linux, "tovrin-launcher-1.2.0.AppImage|tovrin-launcher-1.2.0.part"},
        {LauncherPlatform::windows,
         "tovrin-launcher-1.2.0-setup.exe|tovrin-launcher-1.2.0-setup.part"},
        {LauncherPlatform::macos,
         "tovrin-launcher-1.2.0.app.tar.gz|tovrin-launcher-1.2.0.app.tar.part"},
    };
    for (const auto& [platform, names] : kinds) {
        update.platform = platform;
        const auto name = http::package_file_name(update);
        EXPECT_EQ(
            name + "|" + http::partial_path(std::filesystem::path("/u") / name).filename().string(),
            names);
    }
}

}  // namespace
}  // namespace update
