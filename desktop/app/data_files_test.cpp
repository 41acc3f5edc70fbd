// Whatever stands in place of a file of the data folder, the launcher starts and answers: a
// named pipe at each file its services read by name is refused at once, never waited on.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "launcher_fixture.h"
#include "shell/test_call.h"
#include "testing/fifo.h"

namespace tovrin_launcher_lib {
namespace {

struct Case {
    const char* file;     // in the data folder
    const char* command;  // an answer that needs it read
    const char* beside;   // another file written first, so that this one is read at all
};

TEST(DataFiles, ANamedPipeInPlaceOfAFileHoldsNothingUp) {
    const Case cases[] = {
        {"settings.json", "plugin:settings|get_settings", nullptr},
        {"session.enc", "plugin:account|status", nullptr},
        {"session.key", "plugin:account|status", "session.enc"},
        {"device-id", "plugin:account|status", nullptr},
        {"downloads/queue.json", "plugin:downloads|queue", nullptr},
        {"downloads/libraries.json", "plugin:downloads|list_libraries", nullptr},
        {"play/sessions.json", "plugin:play|running", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DataHome home;
        if (c.beside != nullptr) {
            std::filesystem::create_directories(home.app_dir());
            std::ofstream(home.app_dir() / c.beside) << std::string(64, 'x');
        }
        core::testing::FifoInPlace fifo(home.app_dir() / c.file);
        ASSERT_TRUE(fifo.made());
        fifo.watch();
        {
            Launcher l;
            ASSERT_TRUE(l.app->ready());
            shell::Reply reply = shell::call(*l.app, c.command);
            // The download queue starts on a thread of its own after the ready step.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (reply.json.starts_with(R"({"code":"starting")") &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reply = shell::call(*l.app, c.command);
            }
            EXPECT_TRUE(reply.ok) << reply.json;
            l.app->shutdown();
        }
        EXPECT_TRUE(fifo.settle()) << "a reader waited on the pipe";
    }
}

}  // namespace
}  // namespace tovrin_launcher_lib
