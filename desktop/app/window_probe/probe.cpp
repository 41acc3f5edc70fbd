// tovrin_window_probe: the launcher with its real GTK host and a test page, plus a `probe`
// plugin through which the page reports what it saw. Test code only; never installed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "app/context.h"
#include "app/launcher.h"
#include "json/codec.h"
#include "shell/app.h"
#include "shell_gtk/gtk_host.h"

namespace tovrin_launcher_lib {
shell::AssetTable probe_assets();
}

namespace {

std::mutex output_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// What the page does on this load: TOVRIN_PROBE_SCENARIO ("walk" when unset) and how many
// times the page has loaded, so a page that reloads itself knows where it stands.
shell::Reply scenario(std::atomic<int>& loads) {
    const char* name = std::getenv("TOVRIN_PROBE_SCENARIO");
    json::Object answer;
    answer.insert_or_assign("name", name != nullptr ? name : "walk");
    answer.insert_or_assign("load", ++loads);
    return shell::Reply::value(json::Value(std::move(answer)));
}

// The `field`-th (from 1) field of a /proc stat line, counted after the command's name.
long long stat_field(const std::string& stat, int field) {
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(at + 2));
    std::string value;
    for (int i = 3; i <= field && rest >> value; ++i) {
    }
    return std::atoll(value.c_str());
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json::Value usage() {
    long long resident_kib = 0;
    std::istringstream status(read_text("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            resident_kib = std::atoll(line.c_str() + 6);
        }
    }
    const std::string own = read_text("/proc/self/stat");
    const long long launcher = stat_field(own, 14) + stat_field(own, 15);
    long long web = 0;
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;  // not a process
        }
        const std::string stat = read_text(it->path() / "stat");
        if (stat.find("(WebKitWebProces") != std::string::npos &&
            std::to_string(stat_field(stat, 4)) == self) {
            web += stat_field(stat, 14) + stat_field(stat, 15);
        }
    }
    json::Object out;
    out.insert_or_assign("residentKiB", static_cast<double>(resident_kib));
    out.insert_or_assign("launcherTicks", static_cast<double>(launcher));
    out.insert_or_assign("webTicks", static_cast<double>(web));
    return json::Value(std::move(out));
}

// Holds the window's loop (GLib's default context) from the moment it is made until it is
// dropped, ten seconds at most.
class LoopHold {
  public:
    LoopHold() {
        auto entered = held_->entered.get_future();
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& hold = *static_cast<std::shared_ptr<State>*>(data);
                hold->entered.set_value();
                (void)hold->released.wait_for(std::chrono::seconds(10));
                return G_SOURCE_REMOVE;
            },
            std::make_unique<std::shared_ptr<State>>(held_).release(),
            [](gpointer data) {
                std::default_delete<std::shared_ptr<State>>()(
                    static_cast<std::shared_ptr<State>*>(data));
            });
        (void)entered.wait_for(std::chrono::seconds(10));
    }
    ~LoopHold() { release_.set_value(); }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

  private:
    struct State {
        std::promise<void> entered;
        std::shared_future<void> released;
    };
    std::promise<void> release_;
    std::shared_ptr<State> held_ =
        std::make_shared<State>(State{{}, release_.get_future().share()});
};

// The window's clock, which stands still unless the page moves it: a test then puts a web
// process's end exactly where it means to from the last reload, however slowly the machine runs.
class HandClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        return start_ + std::chrono::milliseconds(moved_ms_.load());
    }
    void move(std::uint32_t ms) { moved_ms_ += ms; }

  private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> moved_ms_ = 0;
};

// What the launcher's window holds in place of its page, read from its widgets: the content's
// class, whether it is on screen and, for a line of text, that text.
json::Value window_content() {
    json::Object out;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (!GTK_IS_APPLICATION_WINDOW(it->data)) {
            continue;
        }
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (child == nullptr) {
            continue;
        }
        out.insert_or_assign("content", G_OBJECT_TYPE_NAME(child));
        out.insert_or_assign("mapped", gtk_widget_get_mapped(child) != FALSE);
        if (GTK_IS_LABEL(child)) {
            out.insert_or_assign("text", gtk_label_get_text(GTK_LABEL(child)));
        }
    }
    g_list_free(windows);
    return json::Value(std::move(out));
}

// Says "SHOWS" and what the window holds each time that changes, looking ten times a second.
void watch_window() {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer data) -> gboolean {
            auto& last = *static_cast<std::string*>(data);
            std::string now = json::write(window_content());
            if (now != last) {
                say("SHOWS " + now);
                last = std::move(now);
            }
            return G_SOURCE_CONTINUE;
        },
        std::make_unique<std::string>().release(),
        [](gpointer data) { std::default_delete<std::string>()(static_cast<std::string*>(data)); });
}

shell::Plugin probe_plugin(std::shared_ptr<HandClock> clock) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    shell::CommandTable table;
    table
        .add("scenario", shell::Mode::at_once,
             [loads](shell::Request&) { return scenario(*loads); })
        .add("say", shell::Mode::at_once,
             [](shell::Request& r) -> shell::Reply {
                 auto line = r.arg<std::string>("line");
                 if (!line) {
                     return line.error();
                 }
                 say(*line);
                 return shell::Reply::null();
             })
        // Answers `text` after `ms` milliseconds (a minute at most), as a command held by a
        // drive that answers late does.
        .add("answer_after", shell::Mode::waiting,
             [](shell::Request& r) -> shell::Reply {
                 auto ms = r.arg<std::uint32_t>("ms");
                 if (!ms) {
                     return ms.error();
                 }
                 auto text = r.arg<std::string>("text");
                 if (!text) {
                     return text.error();
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(std::min(*ms, 60'000u)));
                 return shell::Reply::value(*text);
             })
        // Answers a text of `bytes` bytes that starts with `tag`, after `ms` milliseconds (a
        // minute at most): answers of every size, each telling which call it belongs to.
        .add(
            "answer_sized", shell::Mode::waiting,
            [](shell::Request& r) -> shell::Reply {
                auto bytes = r.arg<std::uint32_t>("bytes");
                if (!bytes) {
                    return bytes.error();
                }
                auto tag = r.arg<std::string>("tag");
                if (!tag) {
                    return tag.error();
                }
                auto ms = r.optional_arg<std::uint32_t>("ms");
                if (!ms) {
                    return ms.error();
                }
                if (ms->has_value()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(**ms, 60'000u)));
                }
                std::string text(std::min(*bytes, 16u << 20), 'x');
                text.replace(0, std::min(tag->size(), text.size()), *tag, 0, text.size());
                return shell::Reply::value(text);
            })
        // Emits `count` events "probe:sized", each a text of `bytes` bytes (16 MiB at most)
        // that starts with its number and a colon. With `held`, the window's loop is held
        // while they are emitted, so that they all wait for it together.
        .add("emit_sized", shell::Mode::waiting,
             [](shell::Request& r) -> shell::Reply {
                 auto bytes = r.arg<std::uint32_t>("bytes");
                 if (!bytes) {
                     return bytes.error();
                 }
                 auto count = r.arg<std::uint32_t>("count");
                 if (!count) {
                     return count.error();
                 }
                 auto held = r.optional_arg<bool>("held");
                 if (!held) {
                     return held.error();
                 }
                 std::optional<LoopHold> hold;
                 if (held->value_or(false)) {
                     hold.emplace();
                 }
                 // The JSON text of the letters, its number written over the first ones.
                 std::string payload = json::write(std::string(std::min(*bytes, 16u << 20), 'e'));
                 const std::size_t letters = payload.size() - 2;
                 for (std::uint32_t i = 0; i < *count; ++i) {
                     const std::string number = std::to_string(i) + ":";
                     payload.replace(1, std::min(number.size(), letters), number, 0, letters);
                     (void)r.app().emit("probe:sized", payload);
                 }
                 return shell::Reply::null();
             })
        // The launcher's resident memory in KiB, and the processor time (in clock ticks) of
        // the launcher and of WebKit's web processes it started.
        .add("usage", shell::Mode::at_once,
             [](shell::Request&) { return shell::Reply::value(usage()); })
        .add("emit_from_worker", shell::Mode::waiting,
             [](shell::Request& r) {
                 (void)r.app().emit("probe:tick", R"({"from":"worker"})");
                 return shell::Reply::null();
             })
        // Moves the window's clock on by `ms` milliseconds.
        .add("move_clock", shell::Mode::at_once,
             [clock](shell::Request& r) -> shell::Reply {
                 auto ms = r.arg<std::uint32_t>("ms");
                 if (!ms) {
                     return ms.error();
                 }
                 clock->move(*ms);
                 return shell::Reply::null();
             })
        .add("ready", shell::Mode::at_once,
             [](shell::Request&) {
                 say("READY");
                 return shell::Reply::null();
             })
        .add("report", shell::Mode::at_once, [](shell::Request& r) -> shell::Reply {
            auto report = r.arg<json::Value>("report");
            if (!report) {
                return report.error();
            }
            say("REPORT " + json::write(*report));
            r.app().exit(0);
            return shell::Reply::null();
        });
    return shell::Plugin{"probe", table.handler(), nullptr, nullptr};
}

// A plugin whose only part is an exit hook that says its name.
shell::Plugin exit_reporter(std::string name) {
    return shell::Plugin{name, nullptr, nullptr, [name](shell::App&, shell::RunEvent event) {
                             if (event == shell::RunEvent::exit) {
                                 say("EXIT " + name);
                             }
                         }};
}

// With TOVRIN_PROBE_EXIT_GATE set, an exit hook that says "CLOSING" and then holds the exit
// until that file exists (a minute at most): a test starts the program again meanwhile.
shell::Plugin exit_gate() {
    return shell::Plugin{"gate", nullptr, nullptr, [](shell::App&, shell::RunEvent event) {
                             const char* gate = std::getenv("TOVRIN_PROBE_EXIT_GATE");
                             if (event != shell::RunEvent::exit || gate == nullptr) {
                                 return;
                             }
                             say("CLOSING");
                             for (int tenths = 0; tenths < 600; ++tenths) {
                                 std::error_code ec;
                                 if (std::filesystem::exists(gate, ec)) {
                                     return;
                                 }
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                             }
                         }};
}

}  // namespace

int main(int argc, char** argv) {
    shell::AppContext context =
        tovrin_launcher_lib::build_app_context(tovrin_launcher_lib::probe_assets());
    auto allowed = context.access.allowed();
    for (const char* id :
         {"plugin:probe|emit_from_worker", "plugin:probe|ready", "plugin:probe|report",
          "plugin:probe|scenario", "plugin:probe|say", "plugin:probe|answer_after",
          "plugin:probe|answer_sized", "plugin:probe|emit_sized", "plugin:probe|usage",
          "plugin:probe|move_clock"}) {
        allowed.emplace(id, shell::AccessEntry{{"main"}});
    }
    context.access = shell::AccessList(std::move(allowed));
    auto clock = std::make_shared<HandClock>();
    shell::gtk::Options options{"com.tovrin.launcher.probe", false,
                                [clock] { return clock->now(); }};
    // Only the web process test reads what the window shows; the others' loops run as before.
    if (const char* name = std::getenv("TOVRIN_PROBE_SCENARIO");
        name != nullptr && std::string_view(name) == "web-process") {
        watch_window();
    }
    return shell::gtk::run(argc, argv, options, [&](shell::Host& host) {
        auto builder = tovrin_launcher_lib::builder();
        builder.plugin(probe_plugin(clock))
            .plugin(exit_reporter("first"))
            .plugin(exit_reporter("second"))
            .plugin(exit_gate());
        return builder.build(std::move(context), host);
    });
}
