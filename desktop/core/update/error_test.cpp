/*
 * Builds one error of each listed kind directly and compares its code and full sentence, so a
 * change of wording or a swapped argument shows up without running a download. It then checks that
 * the typed access finds the stored fields.
 */
#include "update/error.h"

#include <gtest/gtest.h>

namespace update {
namespace {

TEST(UpdateErrorTest, EveryKindHasItsCodeAndSentence) {
    struct Case {
        UpdateError error;
        std::string_view code;
        std::string message;
    };
    // Kinds with two fields mostly use different values, so that swapping them would change the
    // sentence: "windows-x64" must come before "linux-x64". The checks after the loop pick the
    // Server error by its index, 6, so a row inserted before it would break them.
    const Case cases[] = {
        {UpdateError::Untrusted{"signature does not verify"}, "untrusted",
         "the update isn't signed by a trusted key: signature does not verify"},
        {UpdateError::WrongTarget{"windows-x64", "linux-x64"}, "wrong-target",
         "the update is for windows-x64, not this launcher (linux-x64)"},
        {UpdateError::NotNewer{"0.1.0", "0.1.0"}, "not-newer",
         "the update (0.1.0) isn't newer than this launcher (0.1.0)"},
        {UpdateError::Invalid{"size 0 is out of range"}, "invalid",
         "the update is invalid: size 0 is out of range"},
        {UpdateError::Mismatch{"3 bytes, signed 4"}, "mismatch",
         "the download doesn't match the signed update: 3 bytes, signed 4"},
        {UpdateError::Network{"timed out"}, "network", "network: timed out"},
        {UpdateError::Server{503}, "server", "the update server answered 503"},
        {UpdateError::io_errno(ENOENT), "io", "No such file or directory (os error 2)"},
        {UpdateError::Busy{"a game is running"}, "busy", "not now: a game is running"},
        {UpdateError::PackageManaged{}, "package-managed",
         "this launcher was installed from a package; update it with your package manager"},
        {UpdateError::Unsupported{"not started from an AppImage"}, "unsupported",
         "self-update isn't possible here: not started from an AppImage"},
        {UpdateError::NothingToInstall{}, "nothing-to-install", "no update has been downloaded"},
        {UpdateError::AlreadyDownloading{}, "already-downloading",
         "an update is already being downloaded"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        // The code is added to the failure text to tell which row went wrong.
        EXPECT_EQ(c.error.message(), c.message) << c.code;
    }
    EXPECT_TRUE(cases[6].error.is<UpdateError::Server>());
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(cases[6].error.get_if<UpdateError::Server>(), nullptr);
    EXPECT_EQ(cases[6].error.get_if<UpdateError::Server>()->status, 503);
}

}  // namespace
}  // namespace update
