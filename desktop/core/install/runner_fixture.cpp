// The runner tests' builds and fixture, compiled once for both test files.
#include "runner_fixture.h"

#include "install/state.h"
#include "ipc/events.h"
#include "testing/test_pki.h"

namespace install::test {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using fixture::Build;
using fixture::BuildFile;
using fixture::content_of;

}  // namespace

// Every build shares the one slug and chunk size, so a build with another id can be installed as
// an update over the first.
Build build(int id, std::vector<BuildFile> files, const std::vector<std::string>& empty_dirs) {
    return fixture::make_build(slug, fixture::build_id(id), std::move(files), chunk_size,
                               empty_dirs);
}

const Build& first_build() {
    // With 4096-byte chunks the sizes give 4, 5, 3 and 1 chunks: "game" ends in a chunk of 100
    // bytes, level1.pak on a full chunk, and level2.pak in a chunk of a single byte.
    static const Build b = build(1, {{"game", content_of(1, 3 * chunk_size + 100), true},
                                     {"data/level1.pak", content_of(2, 5 * chunk_size)},
                                     {"data/level2.pak", content_of(3, 2 * chunk_size + 1)},
                                     {"data/old.txt", content_of(4, 500)}});
    return b;
}

void ProgressEvents::emit(ipc::AppEvent event) {
    // Several threads report progress; the hook sees one event at a time.
    std::lock_guard lock(mutex_);
    if (auto* progress = std::get_if<ipc::DownloadProgressEvent>(&event)) {
        progress_.push_back(*progress);
    }
    // The hook runs with mutex_ held, so it must not call progress() or emit() on this object: the
    // mutex is not recursive.
    if (on_event) {
        on_event(event);
    }
}

std::vector<ipc::DownloadProgressEvent> ProgressEvents::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

void RunnerTest::SetUpTestSuite() {
    core::testing::trust_test_ca();
}

// Members are initialised in declaration order, which game_, source_ and tracker_ rely on: each
// reads a member declared before it. The game folder itself is not created here.
RunnerTest::RunnerTest()
    : game_(temp_ / std::string(slug)),
      source_(std::make_shared<fixture::StaticSource>(storage_.base())),
      limiter_(0, core::system_clock(), net::system_sleeper()),
      tracker_(events_, std::string(slug), ""),
      engine_(production_keys()) {}

RunnerTest::~RunnerTest() = default;

download::JobEnv RunnerTest::env() {
    // Takes the members as they stand now, so a test sets disk_, connections_ or a new control_
    // before this call.
    return download::JobEnv{game_,    source_, *download::fetch::http_client(),
                            limiter_, {},      *control_,
                            tracker_, disk_,   connections_,
                            sleeper_, {}};
}

std::expected<InstallReport, DownloadError> RunnerTest::install(const Build& b, bool update) {
    storage_.add(b, chunk_size);
    // The source keeps a pointer, so the build must outlive later runs too, such as a repair after
    // this install.
    source_->current = &b;
    download::JobEnv e = env();
    return engine_.install_or_update(e, InstallJob{std::string(slug), contracts::this_platform,
                                                   contracts::GameChannel::stable, update});
}

void RunnerTest::expect_installed(const Build& b) {
    for (const auto& file : b.files) {
        EXPECT_EQ(read_file(game_ / file.path), file.content) << file.path;
    }
    auto loaded = state::read(production_keys(), game_, slug);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->state.buildId, b.manifest.buildId);
    // A finished run leaves neither staged files nor a journal behind.
    EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "staging"));
    EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "journal.json"));
}

}  // namespace install::test
