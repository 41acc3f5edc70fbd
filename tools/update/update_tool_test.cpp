// tovrin-update end to end: the program itself against the reference server, from the check to
// the restart of a fake AppImage in a temporary folder, and its answers when a step fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "net/http_client.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"

// Runs the built tool as a separate process and judges it by its exit code, its output lines and
// the files it leaves behind. SetUp publishes a release, starts the server on the same data folder
// and lays down an old AppImage. tool then builds a closed environment that points at that server
// and the temporary folder, and hands over to run. Both output streams land in fixed files there,
// so each run overwrites those of the one before, and failure messages that read them show the
// latest run.
extern char** environ;

namespace {

using core::testing::read_file;
using core::testing::RefServerProcess;
using core::testing::source_dir;
using core::testing::TempDir;
using core::testing::write_file;

constexpr std::chrono::seconds run_limit{120};

struct Outcome {
    int exit_code = -1;  // -1: killed, or it did not start
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;
};

// The newline that ends a line adds no empty entry: "a\nb\n" gives two lines and an empty text
// gives none. The tests rely on this when they count answers.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs a program (found through this process's PATH) with `env` as its whole environment, its
// output into files of `dir`; killed when it outlives `run_limit`.
Outcome run(std::vector<std::string> args, const std::map<std::string, std::string>& env,
            const std::filesystem::path& dir) {
    // These pointers lead into the strings of args, which is why args is taken by value and must
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) {
        env_text.push_back(name + "=" + value);
    }
    // Pointers are taken only once env_text is complete, because a growing vector can move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const auto out = dir / "stdout";
    const auto err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end of file at once instead of waiting on the terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC drops the output of the previous run, which would otherwise show behind a shorter
    // one.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    // Returns before the output files are read, so lines left by an earlier run are not taken for
    // this one's.
    if (rc != 0) {
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + run_limit;
    int status = 0;
    // With WNOHANG, waitpid answers 0 while the child still runs; the loop asks again every 20 ms.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The blocking wait after the kill has collected the child and filled status, so the
            // exit code below becomes -1. What it wrote until then is still returned.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out_lines = lines_of(read_file(out));
    outcome.err_lines = lines_of(read_file(err));
    return outcome;
}

// A line that is not JSON becomes a default Value, so the tests can go on to compare members and
// show the raw line in the failure message.
json::Value parsed(const std::string& line) {
    auto value = json::parse(line);
    return value ? *std::move(value) : json::Value();
}

// A missing member and one that is not a string both give an empty text, so a test for non-empty
// text also proves the member is there with the right type.
std::string text_at(const json::Value& value, std::string_view key) {
    const auto* member = value.find(key);
    return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                    : std::string();
}

// Waits for the end marker rather than for the file, because the shell creates the file before the
// script has written its first line.
bool wait_for_content(const std::filesystem::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(path).ends_with("--END--\n")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One reference server with a published 1.2.0 linux x64 release whose package is a script: run
// as the new AppImage, it reports its arguments into a file.
class UpdateToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (source_dir().empty() || std::system("node --version > /dev/null 2>&1") != 0) {
            TOVRIN_REFSERVER_UNAVAILABLE("node is not available");
        }
        // Must be set before package_, whose script text contains this path.
        report_ = temp_ / "report";
        // The braces send both echoes through one redirection, so the marker comes last in the
        // same file. The text is kept because the tests compare the installed file and the
        // progress numbers with it.
        package_ = "#!/bin/sh\n{ echo \"args: $*\"; echo --END--; } > '" + report_.string() + "'\n";
        write_file(temp_ / "package", package_);
        const auto published =
            run({"node", source_dir() + "/tools/refserver", "publish-launcher", "--version",
                 "1.2.0", "--channel", "stable", "--platform", "linux", "--arch", "x64", "--file",
                 (temp_ / "package").string(), "--data", (temp_ / "rs").string()},
                {}, temp_.path());
        // Stops here when publishing failed, since a server without the release would make every
        // later check misleading.
        ASSERT_EQ(published.exit_code, 0);
        auto started = RefServerProcess::start(
            {"--data", (temp_ / "rs").string(), "--key-dir", tovrin::build_config::dev_key_dir});
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::make_unique<RefServerProcess>(std::move(*started));

        // This folder holds nothing but the AppImage, so a test can list it and notice any
        // leftover of the install.
        std::filesystem::create_directories(temp_ / "app");
        std::filesystem::create_directories(temp_ / "home");
        appimage_ = temp_ / "app" / "Tovrin.AppImage";
        write_file(appimage_, "#!/bin/sh\necho old launcher\n");
        ::chmod(appimage_.c_str(), 0755);
    }

    // Needs the server started by SetUp. Home, data and config all point into the temporary
    // folder, which keeps the tool away from the real user's files.
    Outcome tool(std::vector<std::string> commands) {
        std::map<std::string, std::string> env = {
            {"HOME", (temp_ / "home").string()},
            {"XDG_DATA_HOME", (temp_ / "home" / "data").string()},
            {"XDG_CONFIG_HOME", (temp_ / "home" / "config").string()},
            {"TOVRIN_LAUNCHER_API", server_->base_url() + "/api/v1"},
            {"SSL_CERT_FILE", server_->ca_file()},
            {"PATH", "/usr/bin:/bin"},
        };
        // The sanitizers' settings of the test run, if any, apply to the tool too.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env[name] = value;
            }
        }
        // --appimage has to come before the commands, as the tool accepts it only in first place.
        std::vector<std::string> args = {TOVRIN_UPDATE_TOOL, "--appimage", appimage_.string()};
        args.insert(args.end(), commands.begin(), commands.end());
        return run(args, env, temp_.path());
    }

    // Follows from the XDG_DATA_HOME that tool sets; the two must change together.
    std::filesystem::path updates_dir() const {
        return temp_ / "home" / "data" / "com.tovrin.launcher" / "updates";
    }

    // Declared before server_ and therefore destroyed after it, so the server object goes while
    // its data folder still exists.
    TempDir temp_;
    std::unique_ptr<RefServerProcess> server_;
    std::filesystem::path appimage_;
    std::filesystem::path report_;
    std::string package_;
};

TEST_F(UpdateToolTest, ChecksDownloadsInstallsAndRestartsIntoTheNewAppImage) {
    const auto outcome = tool({"status", "check", "download", "install", "restart"});
    ASSERT_EQ(outcome.exit_code, 0) << read_file(temp_ / "stderr");
    // Five commands give four lines, because restart prints none: 0 is status, 1 check, 2 download
    // and 3 install.
    ASSERT_EQ(outcome.out_lines.size(), 4u) << read_file(temp_ / "stdout");

    const auto offered = parsed(outcome.out_lines[1]);
    EXPECT_EQ(text_at(offered, "version"), "1.2.0") << outcome.out_lines[1];
    const auto plan = parsed(outcome.out_lines[3]);
    EXPECT_FALSE(text_at(plan, "program").empty()) << outcome.out_lines[3];

    // Progress goes to standard error; the last report is the whole package.
    std::optional<json::Value> last_progress;
    for (const auto& line : outcome.err_lines) {
        // State events share the stream and are passed over. The name is 15 characters long, so
        // the payload starts at 16, after the first space.
        if (line.starts_with("update:progress ")) {
            last_progress = parsed(line.substr(line.find(' ') + 1));
        }
    }
    ASSERT_TRUE(last_progress.has_value()) << read_file(temp_ / "stderr");
    const auto* done = last_progress->find("done");
    const auto* total = last_progress->find("total");
    // Must stop the test on failure, since both pointers are followed next.
    ASSERT_TRUE(done != nullptr && total != nullptr) << read_file(temp_ / "stderr");
    EXPECT_EQ(done->as_u64(), package_.size());
    EXPECT_EQ(total->as_u64(), package_.size());

    // The new launcher stands whole in place of the old one, nothing staged beside it, the
    // downloaded package gone.
    EXPECT_EQ(read_file(appimage_), package_);
    struct stat st {};
    ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
    // The mask removes the file type bits; what remains must equal the 0755 that SetUp gave the
    // old file.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(core::testing::folder_names(temp_ / "app"),
              std::vector<std::string>{"Tovrin.AppImage"});
    // A folder that is missing counts as clean, just like an empty one.
    if (std::filesystem::exists(updates_dir())) {
        EXPECT_TRUE(core::testing::folder_names(updates_dir()).empty());
    }

    // The restart started the new AppImage once the tool had ended.
    ASSERT_TRUE(wait_for_content(report_, std::chrono::seconds(60)));
    EXPECT_TRUE(read_file(report_).starts_with("args:")) << read_file(report_);
}

TEST_F(UpdateToolTest, AFailedStepAnswersItsErrorAndLeavesTheLauncherAlone) {
    // Nothing downloaded: nothing to install.
    const auto nothing = tool({"install"});
    EXPECT_EQ(nothing.exit_code, 1);
    ASSERT_EQ(nothing.out_lines.size(), 1u);
    EXPECT_EQ(text_at(parsed(nothing.out_lines[0]), "code"), "nothing-to-install")
        << nothing.out_lines[0];

    // An update service that answers a page instead of a signed record.
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    // This request leaves from the test process itself, which therefore needs the server's
    // certificate file in its own environment and not only in the tool's.
    auto control = net::HttpClient::build({});
    ASSERT_TRUE(control.has_value());
    const auto overridden =
        control->send({net::Method::post,
                       server_->base_url() + "/__control/launcher-update",
                       {{"content-type", "application/json"}},
                       R"({"status":200,"body":"<html>hello</html>","contentType":"text/html"})"});
    ASSERT_TRUE(overridden.has_value());
    // Without the override in place the real release would be offered and the run below would not
    // meet the bad answer. The override uses status 200, so the refusal has to come from the
    // content.
    ASSERT_EQ(overridden->head.status, 200);
    const auto untrusted = tool({"check", "download", "install"});
    EXPECT_EQ(untrusted.exit_code, 1);
    // A single line shows that check failed and that neither download nor install ran after it.
    ASSERT_EQ(untrusted.out_lines.size(), 1u) << read_file(temp_ / "stdout");
    EXPECT_EQ(text_at(parsed(untrusted.out_lines[0]), "code"), "untrusted")
        << untrusted.out_lines[0];

    EXPECT_EQ(read_file(appimage_), "#!/bin/sh\necho old launcher\n");
    // The package writes this file whenever it runs, so its absence shows that neither failed run
    // started it.
    EXPECT_FALSE(std::filesystem::exists(report_));

    const auto wrong = tool({"dance"});
    EXPECT_EQ(wrong.exit_code, 2);
    // A refused command line is explained on standard error only, unlike a failed step, which
    // answers in JSON.
    EXPECT_TRUE(wrong.out_lines.empty());
}

}  // namespace
