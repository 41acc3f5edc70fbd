// The downloads plugin through the frame over a FakeHost, with the real queue, engine and
// library folders on temporary folders: its errors, its start and what an enqueue chooses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "downloads_plugin_fixture.h"

namespace tovrin_launcher_lib {
namespace {

using namespace downloads_testing;
using download::DownloadError;

// Calls the mapping from engine error to command error directly, without a launcher. The codes and
// sentences are compared literally, so a change of wording in the mapping has to be made here too.
TEST(DownloadsErrors, EveryEngineKindAnswersItsCodeAndSentence) {
    struct Case {
        DownloadError error;
        const char* code;
        const char* message;
    };
    using E = DownloadError;
    // Values carried by an error must reappear in its sentence, in order: `Server{503, "busy",
    // "try later"}` gives "server 503 busy: try later". `Library` passes its text on without a
    // prefix, unlike `Io` or `Network`, so library refusals read as whole sentences.
    const Case cases[] = {
        {E(E::NotSignedIn{}), "not-signed-in", "not signed in"},
        {E(E::NotFound{}), "not-found", "not found or not allowed"},
        {E(E::Network{"timed out"}), "network", "network: timed out"},
        {E(E::Server{503, "busy", "try later"}), "server", "server 503 busy: try later"},
        {E(E::ManifestRejected{"bad-path", "files[0].path"}), "manifest-rejected",
         "manifest rejected: bad-path at files[0].path"},
        {E(E::WrongBuild{"b2"}), "wrong-build", "wrong build: b2"},
        {E(E::UnsafePath{"/g is a symlink"}), "unsafe-path", "unsafe path: /g is a symlink"},
        {E(E::NotEnoughSpace{1048576, 0}), "not-enough-space",
         "not enough disk space: need 1048576 bytes, 0 free"},
        {E(E::ChunkCorrupt{"ab12"}), "chunk-corrupt", "chunk ab12 is corrupt"},
        {E(E::NotInstalled{}), "not-installed", "game is not installed"},
        {E(E::StateUnreadable{"schema 9"}), "state-unreadable",
         "install state unreadable: schema 9"},
        {E(E::FolderNotEmpty{"/g/x"}), "folder-not-empty", "folder is not empty: /g/x"},
        {E(E::Library{"a download is queued there"}), "library", "a download is queued there"},
        {E(E::UnsupportedPlatform{}), "unsupported-platform", "platform not supported"},
        {E(E::JobNotFound{}), "job-not-found", "job not found"},
        {E(E::AlreadyQueued{}), "already-queued", "a job for this game is already queued"},
        {E(E::Io{"No space left on device (os error 28)"}), "io",
         "io: No space left on device (os error 28)"},
        {E(E::Paused{}), "paused", "paused"},
        {E(E::Cancelled{}), "cancelled", "cancelled"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(commands::downloads::command_error(c.error),
                  (ipc::CommandError{c.code, c.message}))
            << c.code;
    }
}

// The launcher is built but its ready step has not run. Commands that need the queue alone answer
// a `starting` object, while those that need `AppState` stop at the missing state and answer a
// plain JSON string. After `start()` the same queue command works.
TEST(DownloadsPlugin, BeforeAppStateOnlyTheQueueCommandsAnswerStarting) {
    Plugin p("", "", false);
    for (const char* command : {"queue", "pause", "resume", "cancel"}) {
        EXPECT_EQ(p.call(command, R"({"id":1})"), (shell::Reply{false, starting})) << command;
    }
    // Kept out of the loop because it takes a position as well as an id.
    EXPECT_EQ(p.call("move_job", R"({"id":1,"position":0})"), (shell::Reply{false, starting}));
    for (const char* command : {"enqueue_install", "set_bandwidth_limit", "installed_games",
                                "list_libraries", "add_library", "remove_library"}) {
        // One argument object serves the whole loop; the expected reply is about the missing
        // state, not about the arguments.
        const shell::Reply reply = p.call(command, R"({"gameSlug":"g","path":"/x"})");
        EXPECT_EQ(reply.json, fmt::format("\"state `AppState` is not registered yet for command "
                                          "`{}`\"",
                                          command));
    }
    // None of the refused calls may have started the queue or created its file.
    EXPECT_FALSE(p.downloads().started());
    EXPECT_FALSE(fs::exists(p.queue_file()));

    p.start();
    EXPECT_EQ(p.call("queue"), (shell::Reply{true, "[]"}));
    EXPECT_TRUE(p.downloads().started());
    // 7 is a well-formed id that no job has, so the queue answers. The -1 below is no valid id and
    // is refused while the arguments are read.
    EXPECT_EQ(p.call("pause", R"({"id":7})"),
              (shell::Reply{false, R"({"code":"job-not-found","message":"job not found"})"}));
    EXPECT_EQ(p.call("pause", R"({"id":-1})").json.rfind("\"invalid args `id` for command", 0), 0u);
}

// The stored job is marked running, a state that loading and saving the queue could rewrite.
// Comparing the whole text shows that a shutdown before the start writes nothing back.
TEST(DownloadsPlugin, ExitBeforeTheQueueStartedLeavesQueueJsonAlone) {
    const std::string stored =
        queue_file_with({job(3, "some-game", "/nowhere/games", download::JobStatus::running)});
    Plugin p("", stored, false);
    p.l->app->shutdown();
    EXPECT_EQ(*fsutil::read_bytes(p.queue_file(), 1 << 20), stored);
}

// Covers both ends and the defaults: connections are kept within 1 to 32 and are 4 when not set,
// and a limit of 0 or none leaves the limiter at 0.
TEST(DownloadsPlugin, StartTakesLimitAndConnectionsFromTheSettings) {
    struct Case {
        const char* settings;
        std::uint64_t limit;
        std::uint32_t connections;
    };
    // The limit is stored in KiB and applied in bytes, so 1 becomes 1024. 4194303 * 1024 is
    // 4294966272, just below 2^32; the `ull` suffix keeps the product from overflowing an `int`.
    const Case cases[] = {
        {R"({"schemaVersion":1,"downloadLimitKib":1,"downloadConnections":0})", 1024, 1},
        {R"({"schemaVersion":1,"downloadLimitKib":0,"downloadConnections":1000})", 0, 32},
        {R"({"schemaVersion":1,"downloadLimitKib":4194303,"downloadConnections":8})",
         4194303ull * 1024, 8},
        {R"({"schemaVersion":1})", 0, 4},
    };
    for (const Case& c : cases) {
        // The settings file is written before the launcher is made, so every case needs a launcher
        // of its own.
        Plugin p(c.settings);
        auto queue = p.queue();
        EXPECT_EQ(queue->limiter().limit(), c.limit) << c.settings;
        EXPECT_EQ(queue->connections(), c.connections) << c.settings;
    }
}

// Sets up games in two libraries and on two channels, then checks which folder and channel an
// enqueue picks when the caller names both, one or neither.
TEST(DownloadsPlugin, EnqueueChoosesFolderAndChannel) {
    Plugin p(R"({"schemaVersion":1,"downloadConnections":0})");
    // `extra` does not exist yet and `fs::canonical` throws on a missing path, so the parent is
    // resolved and the name appended.
    const fs::path extra = fs::canonical(p.home.app_dir().parent_path()) / "extra";
    ASSERT_TRUE(p.call("add_library", "{\"path\":" + json::write(extra.string()) + "}").ok);
    // A second name for the same library; a job asked for through the link must carry the real
    // folder.
    fs::create_symlink(extra, p.games().parent_path() / "extra-link");
    fs::create_directories(p.games());
    const std::string games = p.games().string();
    install(extra, "in-extra", contracts::GameChannel::beta);
    install(extra, "upd-beta", contracts::GameChannel::beta);
    install(p.games(), "upd-chan");
    install(p.games(), "rep-game", contracts::GameChannel::beta);
    install(extra, "uni-game");
    // The same game in both libraries, on different channels, shows which copy is taken when no
    // folder is named.
    install(p.games(), "both-game");
    install(extra, "both-game", contracts::GameChannel::beta);

    struct Case {
        const char* command;
        std::string args;
        const char* kind;
        std::string library;
        const char* channel;
    };
    // An install goes to the folder where the game already is, but not to its channel: `in-extra`
    // is there as beta and the job is stable. An update or repair keeps the installed channel
    // unless one is given, as `upd-chan` shows. For `both-game` the copy in the default library
    // wins. A trailing slash or a link still yields the library's listed path, and null counts as
    // not given.
    const std::vector<Case> cases{
        {"enqueue_install", R"({"gameSlug":"fresh-one"})", "install", games, "stable"},
        {"enqueue_install", R"({"gameSlug":"in-extra","library":null,"channel":null})", "install",
         extra.string(), "stable"},
        {"enqueue_install",
         R"({"gameSlug":"fresh-two","channel":"beta","library":)" +
             json::write(extra.string() + "/") + "}",
         "install", extra.string(), "beta"},
        {"enqueue_install",
         R"({"gameSlug":"fresh-three","library":)" +
             json::write((p.games().parent_path() / "extra-link").string()) + "}",
         "install", extra.string(), "stable"},
        {"enqueue_update", R"({"gameSlug":"upd-beta"})", "update", extra.string(), "beta"},
        {"enqueue_update", R"({"gameSlug":"upd-chan","channel":"beta"})", "update", games, "beta"},
        {"enqueue_repair", R"({"gameSlug":"rep-game"})", "repair", games, "beta"},
        {"enqueue_update", R"({"gameSlug":"both-game"})", "update", games, "stable"},
        {"enqueue_uninstall", R"({"gameSlug":"uni-game"})", "uninstall", extra.string(), "stable"},
    };
    // Every case has a slug of its own, because a game with an open job is refused as already
    // queued.
    for (const Case& c : cases) {
        const json::Value answer = p.value(c.command, c.args);
        EXPECT_EQ(text_of(answer, "kind"), c.kind) << c.args;
        EXPECT_EQ(text_of(answer, "library"), c.library) << c.args;
        EXPECT_EQ(text_of(answer, "channel"), c.channel) << c.args;
        EXPECT_EQ(text_of(answer, "status"), "queued") << c.args;
    }
    // The settings ask for 0 connections, which is raised to 1.
    EXPECT_EQ(p.queue()->connections(), 1u);

    struct Refusal {
        const char* command;
        std::string args;
        std::string answer;
    };
    // A malformed slug gets the `library` code, and a repair of a game that is nowhere installed
    // gets `not-installed`. The unknown channel `alpha` fails earlier, while the arguments are
    // read, so its reply is a plain string that names the argument.
    const std::vector<Refusal> refusals{
        {"enqueue_install", R"({"gameSlug":"g","library":"/nowhere"})",
         R"({"code":"library","message":"/nowhere is not a library"})"},
        {"enqueue_install", R"({"gameSlug":"g","library":""})",
         R"({"code":"library","message":" is not a library"})"},
        {"enqueue_install", R"({"gameSlug":"Not A Slug"})",
         R"({"code":"library","message":"not a game slug: Not A Slug"})"},
        {"enqueue_repair", R"({"gameSlug":"not-there"})",
         R"({"code":"not-installed","message":"game is not installed"})"},
        {"enqueue_update", R"({"gameSlug":"g","channel":"alpha"})", ""},
    };
    for (const Refusal& r : refusals) {
        const shell::Reply reply = p.call(r.command, r.args);
        EXPECT_FALSE(reply.ok) << r.args;
        if (!r.answer.empty()) {
            EXPECT_EQ(reply.json, r.answer) << r.args;
        } else {
            // `rfind` from position 0 is a starts-with check; the rest of the message is left
            // open.
            EXPECT_EQ(reply.json.rfind("\"invalid args `channel` for command `enqueue_update`", 0),
                      0u)
                << reply.json;
        }
    }
}

// Asks for a repair while the queue has not started. The answer comes from looking through the
// library folders, so a refusal must not start the queue as a side effect.
TEST(DownloadsPlugin, UpdateOfAGameNotInstalledDoesNotStartTheQueue) {
    Plugin p("", "", false);
    // Runs the setup without the ready step, so that the command gets past the `AppState` check
    // while the queue is still stopped.
    ASSERT_TRUE(setup(*p.l->app));
    EXPECT_EQ(
        p.call("enqueue_repair", R"({"gameSlug":"nothing-here"})"),
        (shell::Reply{false, R"({"code":"not-installed","message":"game is not installed"})"}));
    EXPECT_FALSE(p.downloads().started());
}

// Takes away the variables that the default library folder is found from. With no added folder
// either, an install has nowhere to go and is refused with a hint to add one.
TEST(DownloadsPlugin, WithoutAnyLibraryFolderAnInstallIsRefused) {
    Plugin p;
    ASSERT_TRUE(p.call("queue").ok);  // the ready hook has read the environment by now
    // Copied into a string, because the pointer from `getenv` need not stay valid once the
    // variable is unset.
    const std::string home = ::getenv("HOME");
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The default folder is looked up during the call, so this has to run while the variables are
    // gone. `HOME` is put back before the check.
    const shell::Reply reply = p.call("enqueue_install", R"({"gameSlug":"new-game"})");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(reply,
              (shell::Reply{false,
                            R"({"code":"library","message":"no library folder; add one first"})"}));
}

}  // namespace
}  // namespace tovrin_launcher_lib
