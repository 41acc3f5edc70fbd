// Host: what the frame asks of the window system that shows the page. The GTK host implements it
// for the real window; FakeHost records every request for tests. Every member may be called
// from any thread; the host moves work to its own thread where the toolkit needs it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct WindowSpec {
    std::string label;
    std::string page;  // a path of the embedded assets, e.g. "index.html"
    std::string title;
    int width = 0;  // inner size in logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

class Host {
  public:
    virtual ~Host() = default;

    // Runs the page callback `callback` with one argument, a JSON text. A callback of a page
    // that has since been reloaded is not run.
    virtual void call_page_callback(std::uint32_t callback, std::string argument_json) = 0;

    virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus(std::string_view label) = 0;

    // The toolkit's own folder for application data, the fallback for the launcher's folder.
    virtual std::optional<std::filesystem::path> app_data_dir() = 0;
    // Opens `uri` with the desktop's default handler (never through a shell).
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
    // Makes `program` the desktop's handler of `scheme` links.
    virtual std::expected<void, std::string> register_url_scheme(
        std::string_view scheme, const std::filesystem::path& program) = 0;
    // Ends the application with `code` once the exit event has been delivered.
    virtual void request_exit(int code) = 0;
};

}  // namespace shell
