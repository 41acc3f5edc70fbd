/*
 * Checks the codes and sentences of the engine's errors, how chunk source failures and system
 * errors are turned into them, and the job error built from them. Expected strings are written out
 * in full, so a change of wording shows up here.
 */
#include "fetch/error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace download {
namespace {

using E = DownloadError;

// One row of the table: an error with the code and the message it must produce.
struct Case {
    DownloadError error;
    std::string code;
    std::string message;
};

// Codes are not unique to a kind: StateUnreadable and StateOfOtherGame both give
// "state-unreadable" and differ in their sentences.
TEST(DownloadError, EveryVariantHasItsCodeAndSentence) {
    const std::vector<Case> cases{
        {E::NotSignedIn{}, "not-signed-in", "not signed in"},
        {E::NotFound{}, "not-found", "not found or not allowed"},
        {E::Network{"timed out"}, "network", "network: timed out"},
        {E::Server{0, "too-many-chunks", "at most 256 chunk links per call"}, "server",
         "server 0 too-many-chunks: at most 256 chunk links per call"},
        {E::ManifestRejected{"files-not-sorted", "files[3].path"}, "manifest-rejected",
         "manifest rejected: files-not-sorted at files[3].path"},
        {E::WrongBuild{"manifest is for other-game"}, "wrong-build",
         "wrong build: manifest is for other-game"},
        {E::UnsafePath{"a/../b: path-dotdot"}, "unsafe-path", "unsafe path: a/../b: path-dotdot"},
        {E::NotEnoughSpace{1048576, 0}, "not-enough-space",
         "not enough disk space: need 1048576 bytes, 0 free"},
        {E::ChunkCorrupt{"data/level.pak"}, "chunk-corrupt", "chunk data/level.pak is corrupt"},
        {E::NotInstalled{}, "not-installed", "game is not installed"},
        {E::StateUnreadable{"schema 2"}, "state-unreadable", "install state unreadable: schema 2"},
        {E::FolderNotEmpty{"/games/x"}, "folder-not-empty", "folder is not empty: /games/x"},
        {E::Library{"not a game slug: Star-Fox"}, "library", "not a game slug: Star-Fox"},
        {E::UnsupportedPlatform{}, "unsupported-platform", "platform not supported"},
        {E::JobNotFound{}, "job-not-found", "job not found"},
        {E::AlreadyQueued{}, "already-queued", "a job for this game is already queued"},
        {E::Io{"Permission denied (os error 13)"}, "io", "io: Permission denied (os error 13)"},
        {E::Paused{}, "paused", "paused"},
        {E::Cancelled{}, "cancelled", "cancelled"},
        {E::StateOfOtherGame{"other-game"}, "state-unreadable",
         "install state unreadable: state is for other-game"},
    };
    // The row count has to equal the number of variants, so a new kind fails here until a row is
    // added for it.
    ASSERT_EQ(cases.size(), std::variant_size_v<DownloadError::Kind>);
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        // The job error is built from the same code and message, so it is held to the same
        // strings.
        const JobError job = queue::job_error(c.error);
        EXPECT_EQ(job.code, c.code);
        EXPECT_EQ(job.message, c.message);
    }
}

TEST(DownloadError, CodeIgnoresThePayload) {
    EXPECT_EQ(E(E::Server{500, "a", "b"}).code(), E(E::Server{404, "c", "d"}).code());
    // The code names the kind and is not cut from the message, so a colon inside the text makes no
    // difference.
    EXPECT_EQ(E(E::Library{"anything: at all"}).code(), "library");
}

// The comparisons include the payload, so a conversion that kept the kind but lost the text or the
// status would fail.
TEST(DownloadError, ChunkSourceFailuresKeepTheirNameAndData) {
    EXPECT_EQ(E::from({ChunkSourceError::NotSignedIn{}}), E(E::NotSignedIn{}));
    EXPECT_EQ(E::from({ChunkSourceError::NotFound{}}), E(E::NotFound{}));
    EXPECT_EQ(E::from({ChunkSourceError::Network{"reset"}}), E(E::Network{"reset"}));
    EXPECT_EQ(E::from({ChunkSourceError::Server{403, "forbidden", "no"}}),
              E(E::Server{403, "forbidden", "no"}));
}

TEST(DownloadError, SystemFailuresBecomeIoWithTheSystemText) {
    const E error = E::io_errno(ENOENT);
    ASSERT_TRUE(error.is<E::Io>());
    EXPECT_EQ(error.message(), "io: No such file or directory (os error 2)");
    // The stored text lacks the "io: " prefix; message() adds it from the sentence.
    EXPECT_EQ(error.get_if<E::Io>()->text, "No such file or directory (os error 2)");

    // A full disk says what happened and what to do, with the system's text after it.
    const E full = E::io_errno(ENOSPC);
    // The advice for a full disk changes the text alone, so code that looks at the error code
    // still sees a plain io failure.
    EXPECT_EQ(full.code(), "io");
    EXPECT_EQ(full.message(),
              "io: the disk is full, so the game's files could not be written; free some space "
              "and resume. The system said: No space left on device (os error 28)");
    const E quota = E::io(std::error_code(EDQUOT, std::system_category()));
    // Compared up to the advice; the system's own text for the quota error follows and is left
    // open.
    EXPECT_TRUE(
        quota.message().starts_with("io: the disk quota is used up, so the game's files "
                                    "could not be written; free some space and resume."));
}

}  // namespace
}  // namespace download
