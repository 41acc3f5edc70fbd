// For the runner tests: builds of one game with small chunks, a loopback HTTPS storage and a
// static chunk source over it, and the fixture of an engine working in a temporary game folder.
// The code lives in runner_fixture.cpp, so each test file compiles only these declarations.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "install/runner.h"
#include "install_testing/chunk_server.h"
#include "install_testing/fixture.h"
#include "install_testing/static_source.h"
#include "ipc/events.h"
#include "testing/recording_sleeper.h"
#include "testing/temp_dir.h"

namespace install::test {

inline constexpr std::string_view slug = "star-fox-2";
inline constexpr std::size_t chunk_size = 4096;

fixture::Build build(int id, std::vector<fixture::BuildFile> files,
                     const std::vector<std::string>& empty_dirs = {});
// Four files: an executable of four chunks, two data files and a small text file.
const fixture::Build& first_build();

// Keeps the download-progress events a tracker sends.
class ProgressEvents final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override;
    std::vector<ipc::DownloadProgressEvent> progress() const;

    // Called with each event, after it is kept, one event at a time.
    std::function<void(const ipc::AppEvent&)> on_event;

  private:
    mutable std::mutex mutex_;
    std::vector<ipc::DownloadProgressEvent> progress_;
};

class RunnerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();

    RunnerTest();
    ~RunnerTest() override;

    download::JobEnv env();
    std::expected<InstallReport, DownloadError> install(const fixture::Build& b,
                                                        bool update = false);
    // Every file of the build is on disk with its content, and installed.json names it.
    void expect_installed(const fixture::Build& b);

    core::testing::TempDir temp_;
    std::filesystem::path game_;
    fixture::ChunkServer storage_{chunk_size / 2};
    std::shared_ptr<fixture::StaticSource> source_;
    download::BandwidthLimiter limiter_;
    std::unique_ptr<download::JobControl> control_ = std::make_unique<download::JobControl>();
    std::shared_ptr<ProgressEvents> events_ = std::make_shared<ProgressEvents>();
    download::ProgressTracker tracker_;
    std::shared_ptr<core::testing::RecordingSleeper> sleeper_ =
        std::make_shared<core::testing::RecordingSleeper>();
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_;
    std::uint32_t connections_ = 4;
    Engine engine_;
};

}  // namespace install::test
