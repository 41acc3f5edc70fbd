// Install, update, pause and resume end to end: real game folders, signed builds and a
// loopback HTTPS storage that serves chunks by digest.
#include "install/runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/unique_fd.h"
#include "install/apply.h"
#include "install/state.h"
#include "runner_fixture.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using fixture::Build;
using fixture::content_of;
using test::build;
using test::chunk_size;
using test::first_build;
using test::RunnerTest;

// Covers an update that has to mix all its sources: game is unchanged, level1.pak differs in one
// chunk, level2.pak only changes its path, old.txt disappears and new.txt is wholly new.
TEST_F(RunnerTest, FreshInstallThenUpdateReusesMovesAndRemoves) {
    const Build& one = first_build();
    auto installed = install(one);
    ASSERT_TRUE(installed) << installed.error().message();
    expect_installed(one);
    EXPECT_EQ(installed->filesWritten, 4u);
    // The thirteen are 4 chunks for game (3 full ones and a tail of 100 bytes), 5 for level1.pak,
    // 3 for level2.pak (2 full ones and a single byte) and 1 for old.txt.
    EXPECT_EQ(installed->chunksDownloaded, 13u);
    EXPECT_NE(fs::status(game_ / "game").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(game_ / "data/old.txt").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // Level 1 changes one chunk, level 2 moves, old.txt goes, new.txt comes.
    std::string level1 = content_of(2, 5 * chunk_size);
    // The flipped bit sits at byte 2 * 4096 + 7 = 8199, inside chunk 2. The file keeps its size,
    // so only the digests tell the builds apart, and the other four chunks can still come from the
    // old file.
    level1[2 * chunk_size + 7] ^= 1;
    const Build two = build(2, {{"game", content_of(1, 3 * chunk_size + 100), true},
                                {"data/level1.pak", level1},
                                {"maps/level2.pak", content_of(3, 2 * chunk_size + 1)},
                                {"data/new.txt", content_of(5, 300)}});
    // No manifest lists save.dat, so an update that clears out what the new build lacks must still
    // leave it alone.
    write_file(game_ / "save.dat", "the player's save");
    // The storage's request log runs on through the whole test, so the update is measured as a
    // difference from this count.
    const auto before = storage_.requested().size();
    auto updated = install(two, true);
    ASSERT_TRUE(updated) << updated.error().message();
    expect_installed(two);
    EXPECT_FALSE(fs::exists(game_ / "data" / "old.txt"));
    EXPECT_FALSE(fs::exists(game_ / "data" / "level2.pak"));
    EXPECT_EQ(read_file(game_ / "save.dat"), "the player's save");
    // The bytes are one changed chunk plus new.txt, 4096 + 300 = 4396, fetched as 2 chunks. The 7
    // fits the four untouched chunks of level1.pak plus the three of the moved level2.pak.
    const InstallReport expected{false,  two.manifest.buildId, chunk_size + 300, 2, 7, 1, 2, 3,
                                 "1.0.0"};
    EXPECT_EQ(*updated, expected);
    // Only the two new chunks went over the wire.
    const auto requested = storage_.requested();
    EXPECT_EQ(requested.size() - before, 2u);

    // The same build again: nothing downloaded, no staging folder.
    auto again = install(two, true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->alreadyCurrent);
    EXPECT_EQ(again->filesKept, 4u);
    EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "staging"));
    EXPECT_EQ(storage_.requested().size(), requested.size());
}

TEST_F(RunnerTest, PauseKeepsVerifiedBytesForTheResume) {
    // With a single connection the chunks arrive strictly one after another, so the request log
    // also tells which of them were complete when the pause came.
    connections_ = 1;
    const Build& one = first_build();
    // Requests are numbered from 1 over the life of the storage, so the pause is asked for as the
    // fifth request comes in.
    storage_.on_request = [this](std::size_t n) {
        if (n == 5) {
            control_->request_pause();
        }
    };
    auto paused = install(one);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), DownloadError(DownloadError::Paused{}));
    // A pause keeps the staging for the next run but puts nothing in place: the game folder must
    // not yet show a single file of the build.
    EXPECT_TRUE(fs::exists(game_ / ".tovrin" / "staging" / "files"));
    EXPECT_FALSE(fs::exists(game_ / "game"));

    // One connection: every chunk asked for before the one the pause broke off was verified.
    const auto asked = storage_.requested();
    ASSERT_GE(asked.size(), 2u);
    // The last request is the one the pause may have cut short, so it is left out. With five
    // requests asked, four digests count as stored.
    const std::set<std::string> stored(asked.begin(), asked.end() - 1);

    storage_.on_request = nullptr;
    // The resume runs under a new control, not the one that was told to pause.
    control_ = std::make_unique<download::JobControl>();
    auto resumed = install(one);
    ASSERT_TRUE(resumed) << resumed.error().message();
    expect_installed(one);
    // No chunk verified before the pause went over the wire again.
    const auto requested = storage_.requested();
    for (std::size_t i = asked.size(); i < requested.size(); ++i) {
        EXPECT_FALSE(stored.contains(requested[i])) << requested[i];
    }
    // Stored and newly requested chunks must add up to the whole build. With 4 stored, the second
    // run asks for 9, and 9 + 4 = 13; a larger sum would mean a repeated fetch, a smaller one a
    // chunk that was skipped.
    EXPECT_EQ(requested.size() - asked.size() + stored.size(), 13u);
    // The report covers its own run only, so chunks that an earlier run brought in are not counted
    // again.
    EXPECT_EQ(resumed->chunksDownloaded, 13u - stored.size());
}

TEST_F(RunnerTest, APauseMidChunkResumesWithARangeAndTheBarKeepsItsPlace) {
    connections_ = 1;
    const Build& one = first_build();
    // The fifth chunk (4096 bytes in two pieces) is paused once its first piece is written.
    std::uint64_t before_fifth = 0;
    // With one connection the first four chunks are finished by now, so this snapshot is the exact
    // count before any byte of the fifth is added.
    storage_.on_request = [&](std::size_t n) {
        if (n == 5) {
            before_fifth = tracker_.snapshot().bytesDone;
        }
    };
    storage_.on_next_piece = [&](std::size_t n) {
        if (n != 5) {
            return;
        }
        // Sending a piece does not mean that the client has written it, so the hook waits until
        // the tracker has moved past the earlier count. The wait ends after 1000 rounds of 10 ms,
        // about ten seconds, so a stuck download fails the checks below instead of hanging the
        // test.
        for (int i = 0; i < 1000 && tracker_.snapshot().bytesDone <= before_fifth; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        control_->request_pause();
    };
    auto paused = install(one);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), DownloadError(DownloadError::Paused{}));
    const std::uint64_t done_at_pause = tracker_.snapshot().bytesDone;
    // Kept to pick out the download phase later: progress events of another phase carry another
    // total.
    const std::uint64_t total = tracker_.snapshot().bytesTotal;
    // Half of the fifth chunk, 2048 bytes, counts as done although the digest of the whole chunk
    // could not be checked yet.
    EXPECT_EQ(done_at_pause, before_fifth + chunk_size / 2);
    const auto asked = storage_.requested();
    ASSERT_EQ(asked.size(), 5u);

    storage_.on_request = nullptr;
    storage_.on_next_piece = nullptr;
    control_ = std::make_unique<download::JobControl>();
    const std::size_t events_before = events_->progress().size();
    auto resumed = install(one);
    ASSERT_TRUE(resumed) << resumed.error().message();
    expect_installed(one);

    // The broken-off chunk is asked for after its written half; nothing else goes twice.
    const auto requested = storage_.requested();
    const auto ranges = storage_.ranges();
    // The first run made 5 requests and the resume makes 9: the rest of the fifth chunk and the 8
    // chunks never asked for. That is 13 chunks plus one repeat.
    ASSERT_EQ(requested.size(), 14u);
    EXPECT_EQ(requested[5], asked[4]);
    // Index 5 is the first request of the resume. It starts at byte 2048 because bytes 0 to 2047
    // are already in the staged file.
    EXPECT_EQ(ranges[5], "bytes=2048-");
    for (std::size_t i = 6; i < requested.size(); ++i) {
        EXPECT_EQ(ranges[i], "") << i;
    }
    // The downloading bar of the resumed run starts where the pause left it, never lower.
    const auto progress = events_->progress();
    std::uint64_t last = 0;
    bool first = true;
    // Events of both runs share one list, so the walk starts at the first event that the resume
    // sent.
    for (std::size_t i = events_before; i < progress.size(); ++i) {
        if (progress[i].bytesTotal != total) {
            continue;
        }
        if (first) {
            EXPECT_EQ(progress[i].bytesDone, done_at_pause);
            first = false;
        }
        EXPECT_GE(progress[i].bytesDone, last);
        last = progress[i].bytesDone;
    }
    // Still true here would mean that no event had the download total, and then the checks in the
    // loop would have passed without looking at anything.
    EXPECT_FALSE(first);
}

TEST_F(RunnerTest, AnEarlierRunsPartialChunkIsCheckedWithTheRestAndRefetchedWholeWhenWrong) {
    const Build& one = first_build();
    const auto& game_file = one.manifest.files[0];
    // The staged name is built from the file's digest, not from its path, so the test can lay out
    // an earlier run's leftovers before the job starts.
    const std::string temp = game_file.sha256 + "-0.tmp";
    const fs::path files = game_ / ".tovrin" / "staging" / "files";
    // Chunk 0 whole, half of chunk 1 recorded but its bytes damaged (a power cut's leftovers).
    std::string earlier = one.files[0].content.substr(0, chunk_size + chunk_size / 2);
    // Byte 4101 lies within the recorded half, so the damage stays hidden until the finished chunk
    // is hashed.
    earlier[chunk_size + 5] ^= 0x40;
    // Padded with zeros to the final size, so the file's length says nothing about how much of it
    // has arrived. That is left to the digests and the resume log.
    earlier.resize(game_file.size.value, '\0');
    fixture::put_file(files / temp, earlier);
    {
        // The inner scope closes the log and the folder handle before the install opens the same
        // staging folder.
        fsutil::UniqueFd dir(::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto log = download::fetch::ResumeLog::open(dir.get(), "resume.log");
        ASSERT_TRUE(log);
        // A place is the staged file, the offset of the chunk in it and the digest expected there.
        // Chunk 1 starts at byte 4096.
        const download::fetch::ChunkPlace place{temp, chunk_size, game_file.chunks[1].sha256};
        auto slot = log->claim(place);
        ASSERT_TRUE(slot);
        log->record(*slot, place, chunk_size / 2);
    }
    auto installed = install(one);
    ASSERT_TRUE(installed) << installed.error().message();
    expect_installed(one);
    // Asked for after its recorded half first, then whole once the digest did not match.
    const auto requested = storage_.requested();
    const auto ranges = storage_.ranges();
    std::vector<std::string> asked_for_chunk1;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        if (requested[i] == game_file.chunks[1].sha256) {
            asked_for_chunk1.push_back(ranges[i]);
        }
        EXPECT_NE(requested[i], game_file.chunks[0].sha256);
    }
    // Both entries are for the same digest: first the missing half from byte 2048, then, as the
    // damaged half spoils the hash, the whole chunk with no range. Stopping after the first would
    // leave a bad chunk, and looping on the range could never mend it.
    EXPECT_EQ(asked_for_chunk1, (std::vector<std::string>{"bytes=2048-", ""}));
}

TEST_F(RunnerTest, TheSameBuildOnAnotherChannelRewritesOnlyTheState) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    const auto before = state::read(production_keys(), game_, test::slug);
    ASSERT_TRUE(before);
    const auto requests = storage_.requested().size();
    download::JobEnv e = env();
    // The job is spelled out here because the channel has to be beta while slug, platform and
    // build stay the same.
    auto moved =
        engine_.install_or_update(e, InstallJob{std::string(test::slug), contracts::this_platform,
                                                contracts::GameChannel::beta, true});
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(moved->alreadyCurrent);
    const auto after = state::read(production_keys(), game_, test::slug);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state.channel, contracts::GameChannel::beta);
    // An unchanged swapId shows that the state was rewritten without another swap of the game's
    // files.
    EXPECT_EQ(after->state.swapId, before->state.swapId);
    EXPECT_EQ(storage_.requested().size(), requests);
    EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "staging"));
}

TEST_F(RunnerTest, AnUnreadableStateIsInstalledOverButNotUpdated) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    // The JSON breaks off after the first key, as a write cut short would leave it. The game's
    // files themselves are untouched.
    write_file(game_ / ".tovrin" / "installed.json", "{\"gameSlug\": ");
    auto update = install(one, true);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().code(), "state-unreadable");
    // An install writes every file again and a state that reads.
    auto installed = install(one);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_FALSE(installed->alreadyCurrent);
    // Although the files on disk already match the build, none may be kept: without a state that
    // reads, nothing says what is installed.
    EXPECT_EQ(installed->filesWritten, one.files.size());
    expect_installed(one);
}

TEST_F(RunnerTest, AnExecuteBitThatChangesAloneIsSetInPlace) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    std::map<std::string, std::string> content;
    for (const auto& file : one.files) {
        content[file.path] = file.content;
    }
    // The next build only makes data/old.txt executable: kept, not written again.
    const Build two = build(2, {{"game", content["game"], true},
                                {"data/level1.pak", content["data/level1.pak"]},
                                {"data/level2.pak", content["data/level2.pak"]},
                                {"data/old.txt", content["data/old.txt"], true}});
    const auto requests = storage_.requested().size();
    auto updated = install(two, true);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->filesWritten, 0u);
    EXPECT_EQ(updated->filesKept, 4u);
    EXPECT_EQ(storage_.requested().size(), requests);
    EXPECT_NE(fs::status(game_ / "data/old.txt").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    expect_installed(two);

    // A repair puts a lost execute bit back without rewriting the file.
    fs::permissions(game_ / "game",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    download::JobEnv e = env();
    auto repaired = engine_.repair(e);
    ASSERT_TRUE(repaired) << repaired.error().message();
    // The list stays empty even though the mode was mended: it names files whose contents had to
    // be put right.
    EXPECT_TRUE(repaired->filesRepaired.empty());
    EXPECT_NE(fs::status(game_ / "game").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(RunnerTest, CancelThenCleanStagingRemovesAFirstInstall) {
    // Asked for before the job starts, so the job meets the cancel at its first check and not in
    // the middle of a chunk.
    control_->request_cancel();
    auto cancelled = install(first_build());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), DownloadError(DownloadError::Cancelled{}));
    clean_staging(game_, false);
    // A first install that was cancelled has no game to keep, so the folder itself must be gone
    // too, not only the staging inside it.
    EXPECT_FALSE(fs::exists(game_));
}

TEST_F(RunnerTest, AStagedFileOfAnEarlierRunKeepsItsGoodChunksOnly) {
    const Build& one = first_build();
    const auto& game_file = one.manifest.files[0];
    // Chunk 0 is right, chunk 1 damaged, chunk 2 and the tail never arrived.
    std::string earlier = one.files[0].content.substr(0, 2 * chunk_size);
    earlier[chunk_size + 5] ^= 0x40;
    fixture::put_file(game_ / ".tovrin" / "staging" / "files" / (game_file.sha256 + "-0.tmp"),
                      earlier);
    auto installed = install(one);
    ASSERT_TRUE(installed) << installed.error().message();
    expect_installed(one);
    const auto requested = storage_.requested();
    EXPECT_EQ(std::count(requested.begin(), requested.end(), game_file.chunks[0].sha256), 0);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), game_file.chunks[1].sha256), 1);
    // Only chunk 0 is spared, 13 - 1 = 12. The damaged chunk 1 is fetched once and counts like one
    // that never arrived.
    EXPECT_EQ(installed->chunksDownloaded, 12u);
}

TEST_F(RunnerTest, AChunkInSeveralPlacesIsFetchedOnce) {
    const std::string x = content_of(7, chunk_size);
    const std::string y = content_of(8, chunk_size);
    // Six chunk places hold three distinct chunks: x three times, y twice and the 100-byte tail
    // once. The empty file has no chunk, so it must appear without a request.
    const Build b = build(3, {{"a.pak", x + y + x},
                              {"b.pak", y},
                              {"sub/c.pak", x + content_of(9, 100)},
                              {"empty.txt", ""}});
    auto installed = install(b);
    ASSERT_TRUE(installed) << installed.error().message();
    expect_installed(b);
    const auto requested = storage_.requested();
    EXPECT_EQ(requested.size(), 3u);
    // Three requests with three different digests rule out that one chunk was fetched twice while
    // another was missed.
    EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()).size(), 3u);
    EXPECT_EQ(installed->chunksDownloaded, 3u);
}

// An installed file changed in place since (same size, so it is kept) no longer gives the
// chunks an update copies from it: they are fetched while the files are put together, and the
// bar of that phase, which counts the files' bytes, stays within its total.
TEST_F(RunnerTest, ACopyFromAChangedOldFileIsFetchedWithinTheInstallingTotal) {
    const std::string kept = content_of(2, 5 * chunk_size);
    const Build one = build(1, {{"game", content_of(1, 100), true}, {"data/level1.pak", kept}});
    ASSERT_TRUE(install(one));
    std::string changed = kept;
    // Byte 4099 belongs to chunk 1, so four of the five chunks can still be copied from the old
    // file and one has to be fetched.
    changed[chunk_size + 3] ^= 0x20;
    write_file(game_ / "data/level1.pak", changed);
    // In the manifests level1.pak is the same in both builds, so the update plans to fill copy.pak
    // from the installed level1.pak and learns of the change only while copying.
    const Build two = build(
        2,
        {{"game", content_of(1, 100), true}, {"data/level1.pak", kept}, {"data/copy.pak", kept}});
    const std::size_t events_before = events_->progress().size();

    auto updated = install(two, true);
    ASSERT_TRUE(updated) << updated.error().message();
    // Only the new copy is compared with the build. The kept level1.pak was matched by size, so
    // its flipped bit is not looked at here.
    EXPECT_EQ(read_file(game_ / "data/copy.pak"), kept);
    const auto progress = events_->progress();
    ASSERT_GT(progress.size(), events_before);
    std::uint64_t last = 0;
    for (std::size_t i = events_before; i < progress.size(); ++i) {
        EXPECT_LE(progress[i].bytesDone, progress[i].bytesTotal) << "event " << i - events_before;
        // The bar may start over when a new phase begins with another total, so it is held to
        // rising only among events that share the last phase's total.
        if (progress[i].bytesTotal == progress.back().bytesTotal) {
            EXPECT_GE(progress[i].bytesDone, last) << "event " << i - events_before;
            last = progress[i].bytesDone;
        }
    }
    EXPECT_EQ(progress.back().bytesDone, progress.back().bytesTotal);
}

// A library or game folder removed while an install or update runs: whether the removal meets a
// download, the swap after the staging or a paused install's resume, the job fails with a
// sentence that names the folder, and nothing is made again where it was. A game folder removed
// while its install is paused is simply made anew.
TEST_F(RunnerTest, AFolderRemovedWhileTheJobRunsIsNamed) {
    // One connection gives the requests a fixed order, so a removal or pause tied to a request
    // number hits the same point on each run.
    connections_ = 1;
    const Build& one = first_build();
    // The game file matches build 1, while level1.pak has wholly new content, so the update really
    // has to stage something before its swap.
    const Build two = build(2, {{"game", content_of(1, 3 * chunk_size + 100), true},
                                {"data/level1.pak", content_of(12, 5 * chunk_size)}});
    // The game folder gets a parent of its own, so that a case can remove the whole library
    // without touching the rest of the test's temporary folder.
    const fs::path library = temp_ / "library";
    game_ = library / std::string(test::slug);
    enum class When { downloading, before_swap, paused };
    struct Case {
        std::string what;
        When when;
        bool library;
        bool update;
        std::string sentence;  // empty: the job completes
    };
    const std::string installing = "while star-fox-2 was being installed";
    const std::vector<Case> cases{
        {"the game folder, while chunks download", When::downloading, false, false, installing},
        {"the library, while chunks download", When::downloading, true, false, installing},
        {"the game folder, before the swap", When::before_swap, false, false, installing},
        {"the library, before the swap", When::before_swap, true, false, installing},
        {"the game folder, before an update's swap", When::before_swap, false, true,
         "while star-fox-2 was being updated, so the game is no longer installed"},
        {"the library, while paused", When::paused, true, false, installing},
        {"the game folder, while paused", When::paused, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty game folder, whatever the one before it removed or
        // installed.
        fs::remove_all(library);
        fs::create_directories(game_);
        const Build& target = c.update ? two : one;
        if (c.update) {
            ASSERT_TRUE(install(one));
        }
        const fs::path gone = c.library ? library : game_;
        const auto remove = [&] { fs::remove_all(gone); };
        if (c.when == When::downloading) {
            // Request numbers run on across the cases, so the count so far is captured by value
            // and the folder goes at the third request of this job.
            storage_.on_request = [&, from = storage_.requested().size()](std::size_t n) {
                if (n == from + 3) {
                    remove();
                }
            };
        } else if (c.when == When::before_swap) {
            // The last progress of the staging: every file is staged, the swap comes next.
            bool staging = false;
            events_->on_event = [&, staging](const ipc::AppEvent& event) mutable {
                if (const auto* state = std::get_if<ipc::DownloadStateEvent>(&event)) {
                    staging = state->state == ipc::DownloadState::installing;
                }
                const auto* progress = std::get_if<ipc::DownloadProgressEvent>(&event);
                // A full bar also ends the download phase, so the installing state must have been
                // seen first. The test for the folder's existence keeps a later full event from
                // removing it again.
                if (staging && progress != nullptr && progress->bytesTotal > 0 &&
                    progress->bytesDone == progress->bytesTotal && fs::exists(gone)) {
                    remove();
                }
            };
        } else {
            storage_.on_request = [&, from = storage_.requested().size()](std::size_t n) {
                if (n == from + 5) {
                    control_->request_pause();
                }
            };
            // The removal falls between two runs: this one is paused at its fifth request, the
            // folder goes, and the shared call below then acts as the resume.
            auto paused = install(target, c.update);
            ASSERT_FALSE(paused);
            ASSERT_EQ(paused.error(), DownloadError(DownloadError::Paused{}));
            control_ = std::make_unique<download::JobControl>();
            storage_.on_request = nullptr;
            remove();
        }

        auto result = install(target, c.update);
        // The hooks refer to locals of this iteration, so they are cleared before the next case
        // begins.
        storage_.on_request = nullptr;
        events_->on_event = nullptr;
        if (c.sentence.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            expect_installed(target);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "io");
        EXPECT_THAT(result.error().message(),
                    testing::AllOf(testing::HasSubstr(gone.string() + " was removed"),
                                   testing::HasSubstr(c.sentence)));
        // The job must not leave a new, empty folder behind where the removed one was, for
        // instance by making parent folders for a staged file.
        EXPECT_FALSE(fs::exists(gone));
    }
}

}  // namespace
}  // namespace install
