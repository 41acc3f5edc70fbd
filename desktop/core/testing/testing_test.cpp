// The test helpers' own promises that other tests lean on without seeing them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/https_server.h"
#include "testing/manual_clock.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace core::testing {
namespace {

// Binds or connects a fresh socket to 127.0.0.1:port; 0 or the errno.
int try_socket(int port, bool connect) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    const int result =
        connect ? ::connect(fd, where, sizeof address) : ::bind(fd, where, sizeof address);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST(UnusedLoopbackPort, RefusesConnectionsAndStaysTakenWhileHeld) {
    int port = 0;
    {
        const UnusedLoopbackPort unused;
        port = unused.port();
        EXPECT_GT(port, 0);
        EXPECT_EQ(unused.base_url(), "https://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(try_socket(port, true), ECONNREFUSED);
        EXPECT_EQ(try_socket(port, false), EADDRINUSE);
    }
    EXPECT_EQ(try_socket(port, false), 0);  // released with the object
}

TEST(AsUnprivilegedUser, RunsTheWorkInAChildWithoutTheSuperuser) {
    const std::string outcome = as_unprivileged_user(
        [] { return ::geteuid() == 0 ? std::string("superuser") : std::string("unprivileged"); });
    EXPECT_EQ(outcome, "unprivileged");
    // Nothing the child does reaches this process.
    int touched = 0;
    EXPECT_EQ(as_unprivileged_user([&] {
                  touched = 1;
                  return std::string("done");
              }),
              "done");
    EXPECT_EQ(touched, 0);
}

// A stand-in server that stays silent on its first start and answers on the second: the start
// is retried after half its time, and a server that never answers fails with what it waited on.
TEST(RefServerProcess, RetriesASilentStartOnceThenNamesWhatItWaitedOn) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tools" / "refserver");
    write_file(dir / "tools" / "refserver" / "index.js", R"(
const fs = require('fs');
const marker = process.argv[2];
if (process.argv[3] === 'never' || !fs.existsSync(marker)) {
  fs.writeFileSync(marker, '');
  setInterval(() => {}, 1000);
} else {
  process.stdout.write('{"ready":true,"baseUrl":"https://127.0.0.1:1"}\n');
  setInterval(() => {}, 1000);
}
)");
    const char* saved = std::getenv("TOVRIN_SOURCE_DIR");
    const std::string kept = saved == nullptr ? "" : saved;
    ::setenv("TOVRIN_SOURCE_DIR", dir.path().c_str(), 1);
    const std::string marker = (dir / "started-once").string();

    // Half of the time is the second start's to answer in: node may take seconds to start on a
    // loaded machine.
    auto second_time = RefServerProcess::start({marker}, std::chrono::seconds(12));
    ASSERT_TRUE(second_time.has_value()) << second_time.error();
    EXPECT_EQ(second_time->base_url(), "https://127.0.0.1:1");

    auto never = RefServerProcess::start({marker, "never"}, std::chrono::seconds(2));
    ASSERT_FALSE(never.has_value());
    EXPECT_NE(never.error().find("no ready line within 2000 ms (state "), std::string::npos)
        << never.error();

    if (saved == nullptr) {
        ::unsetenv("TOVRIN_SOURCE_DIR");
    } else {
        ::setenv("TOVRIN_SOURCE_DIR", kept.c_str(), 1);
    }
}

void without_refserver() {
    TOVRIN_REFSERVER_UNAVAILABLE("no server here");
}

// A case without the reference server skips, except where CI is set (not empty): there it
// fails, naming why.
TEST(RefServerRequired, FailsWhereCiIsSetAndSkipsElsewhere) {
    const char* saved = std::getenv("CI");
    const std::optional<std::string> kept =
        saved == nullptr ? std::nullopt : std::optional<std::string>(saved);
    struct Case {
        std::optional<std::string> ci;
        bool fails;
    };
    const Case cases[] = {{std::nullopt, false}, {"", false}, {"1", true}, {"true", true}};
    for (const Case& c : cases) {
        if (c.ci) {
            ::setenv("CI", c.ci->c_str(), 1);
        } else {
            ::unsetenv("CI");
        }
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            without_refserver();
        }
        const std::string label = c.ci ? "CI=\"" + *c.ci + "\"" : "CI unset";
        ASSERT_EQ(results.size(), 1) << label;
        const auto& result = results.GetTestPartResult(0);
        EXPECT_EQ(result.fatally_failed(), c.fails) << label;
        EXPECT_EQ(result.skipped(), !c.fails) << label;
        const std::string said = result.message();
        EXPECT_NE(said.find(c.fails ? "CI is set, so this test may not skip: no server here"
                                    : "no server here"),
                  std::string::npos)
            << label << ": " << said;
    }
    if (kept) {
        ::setenv("CI", kept->c_str(), 1);
    } else {
        ::unsetenv("CI");
    }
}

TEST(ManualClockTest, MovesOnlyWhenToldAndSetMovesTheWallTimeAlone) {
    using namespace std::chrono_literals;
    ManualClock clock(1999);
    const auto steady = clock.steady_now();

    clock.advance(1500us);
    clock.sleep_for(250ms);
    clock.advance(std::int64_t{1000});
    EXPECT_EQ(clock.now_ms(), 1999 + 1 + 250 + 1000);
    EXPECT_EQ(clock.steady_now() - steady, 1500us + 250ms + 1000ms);
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::nanoseconds>{250ms});

    clock.set(-1);
    EXPECT_EQ(clock.now_ms(), -1);
    EXPECT_EQ(clock.now_secs(), -1);
    EXPECT_EQ(clock.steady_now() - steady, 1500us + 250ms + 1000ms);
}

}  // namespace
}  // namespace core::testing
