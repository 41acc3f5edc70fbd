// What the staging folder holds when a run starts is the leftovers of an earlier run, or anything
// put there since: an install takes only files of its own from it, never writes through a link,
// and clears whatever else stands at the names it needs.
#include <sys/stat.h>

#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "install/runner.h"
#include "runner_fixture.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using fixture::Build;
using test::first_build;
using test::RunnerTest;

fs::path files_folder(const fs::path& game) {
    return game / ".tovrin" / "staging" / "files";
}

// A paused install's temporaries, staged files and resume log replaced by hard links to copies
// elsewhere: the resumed install neither writes into those copies nor installs a file that
// shares one.
TEST_F(RunnerTest, HardLinksLeftInStagingAreNeitherWrittenThroughNorInstalled) {
    connections_ = 1;
    const Build& one = first_build();
    storage_.on_request = [this](std::size_t n) {
        if (n == 5) {
            control_->request_pause();
        }
    };
    auto paused = install(one);
    ASSERT_FALSE(paused);
    ASSERT_EQ(paused.error(), DownloadError(DownloadError::Paused{}));
    storage_.on_request = nullptr;
    control_ = std::make_unique<download::JobControl>();

    const fs::path files = files_folder(game_);
    const fs::path outside = temp_ / "outside";
    fs::create_directories(outside);
    std::map<std::string, std::string> linked;  // name → the bytes of its copy outside
    // The first file as an earlier run finished it, its bytes right.
    const std::string staged = one.manifest.files[0].sha256 + "-0";
    fs::remove(files / (staged + ".tmp"));
    write_file(outside / staged, one.files[0].content);
    fs::create_hard_link(outside / staged, files / staged);
    linked[staged] = one.files[0].content;
    // Everything else the pause left: the other temporaries and the resume log.
    for (const auto& entry : fs::directory_iterator(files)) {
        const std::string name = entry.path().filename().string();
        if (name == staged) {
            continue;
        }
        fs::copy_file(entry.path(), outside / name);
        fs::remove(entry.path());
        fs::create_hard_link(outside / name, entry.path());
        linked[name] = read_file(outside / name);
    }
    ASSERT_TRUE(linked.contains("resume.log"));
    ASSERT_TRUE(linked.contains(one.manifest.files[1].sha256 + "-1.tmp"));

    auto resumed = install(one);
    ASSERT_TRUE(resumed) << resumed.error().message();
    expect_installed(one);
    for (const auto& [name, bytes] : linked) {
        EXPECT_TRUE(read_file(outside / name) == bytes) << name;
        EXPECT_EQ(fs::hard_link_count(outside / name), 1u) << name;
    }
    for (const auto& file : one.files) {
        EXPECT_EQ(fs::hard_link_count(game_ / file.path), 1u) << file.path;
    }
}

// A link, a file, a pipe or a folder where a temporary, a staged file, the resume log, the files
// folder, the staging folder or `.tovrin` itself goes counts as nothing there, before a first
// install as in a paused one: the next install replaces it and completes; what a link points to,
// also from inside a folder that goes, is left alone.
TEST_F(RunnerTest, OddEntriesInStagingAreReplacedAndTheInstallCompletes) {
    connections_ = 1;
    const Build& one = first_build();
    const auto& first = one.manifest.files[0];
    const fs::path files = fs::path(".tovrin") / "staging" / "files";
    const fs::path temp = files / (first.sha256 + "-0.tmp");
    const fs::path staged = files / (first.sha256 + "-0");
    const fs::path outside_file = temp_ / "outside.txt";
    const fs::path outside_folder = temp_ / "outside";

    // Plants the odd entry at `at`, where nothing stands.
    using Plant = std::function<void(const fs::path& at)>;
    const Plant link = [&](const fs::path& at) { fs::create_symlink(outside_file, at); };
    const Plant folder_link = [&](const fs::path& at) {
        fs::create_directory_symlink(outside_folder, at);
    };
    const Plant file = [](const fs::path& at) { write_file(at, "left by someone"); };
    const Plant pipe = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
    const Plant folder = [&](const fs::path& at) {
        fs::create_directories(at / "inner");
        write_file(at / "inner" / "bytes", "left by someone");
        fs::create_directory_symlink(outside_folder, at / "inner" / "away");
    };
    const std::vector<std::tuple<std::string, fs::path, Plant>> cases{
        {"a link at a temporary", temp, link},
        {"a pipe at a temporary", temp, pipe},
        {"a folder at a temporary", temp, folder},
        {"a folder at a staged file", staged, folder},
        {"a link at a staged file", staged, link},
        {"a pipe at the resume log", files / "resume.log", pipe},
        {"a link at the files folder", files, folder_link},
        {"a link at the staging folder", files.parent_path(), folder_link},
        {"a file at the staging folder", files.parent_path(), file},
        {"a pipe at the staging folder", files.parent_path(), pipe},
        {"a link at .tovrin", ".tovrin", folder_link},
        {"a file at .tovrin", ".tovrin", file},
        {"a pipe at .tovrin", ".tovrin", pipe},
    };
    for (const bool paused : {false, true}) {
        for (const auto& [what, where, plant] : cases) {
            SCOPED_TRACE(what + (paused ? ", in a paused install" : ", before a first install"));
            fs::remove_all(game_);
            fs::remove_all(outside_folder);
            fs::create_directories(outside_folder);
            write_file(outside_folder / "theirs", "not ours");
            write_file(outside_file, "not ours either");
            if (paused) {
                // The storage counts every request it has served.
                storage_.on_request = [this, from = storage_.requested().size()](std::size_t n) {
                    if (n == from + 5) {
                        control_->request_pause();
                    }
                };
                auto stopped = install(one);
                storage_.on_request = nullptr;
                control_ = std::make_unique<download::JobControl>();
                ASSERT_FALSE(stopped);
                ASSERT_EQ(stopped.error(), DownloadError(DownloadError::Paused{}));
            }
            const fs::path at = game_ / where;
            fs::remove_all(at);
            fs::create_directories(at.parent_path());
            plant(at);

            auto installed = install(one);
            EXPECT_TRUE(installed) << installed.error().message();
            if (installed) {
                expect_installed(one);
            }
            EXPECT_EQ(read_file(outside_file), "not ours either");
            EXPECT_EQ(read_file(outside_folder / "theirs"), "not ours");
            EXPECT_EQ(
                std::distance(fs::directory_iterator(outside_folder), fs::directory_iterator()), 1);
        }
    }
}

}  // namespace
}  // namespace install
