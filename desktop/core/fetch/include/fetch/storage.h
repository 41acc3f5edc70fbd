// The storage client of chunk downloads: GET on signed storage links over https only (also
// after a redirect), a 20 s connect limit and a read timeout that is a low-speed limit (under
// 1 byte/s for 60 s), never a total limit. It sends no credentials of its own, and no error
// text it makes holds a URL: signed links are credentials. Each download thread keeps one
// `StorageSession`, a reused libcurl handle whose connection stays open between chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace download::fetch {

// The User-Agent of every storage request.
inline constexpr std::string_view storage_user_agent = "TovrinLauncher/0.1.0";

struct StorageOptions {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` fails.
    std::chrono::seconds low_speed_time = std::chrono::seconds(60);
    long low_speed_bytes = 1;
    // Plain http to a loopback address only (tests and the developer driver).
    bool allow_plain_http = false;
    // libcurl's receive buffer: larger pieces mean fewer writes.
    long buffer_size = 512 * 1024;
    // An extra CA file trusted in place of the system bundle; none reads SSL_CERT_FILE.
    std::optional<std::string> ca_file;
};

// A transport failure, kept as its libcurl code only.
struct StorageFailure {
    // An address the launcher refuses to contact: not https (plain http to loopback only where
    // the options allow it).
    enum class Refused { none, link, redirect };

    int curl_code = 0;
    Refused refused = Refused::none;
    // A sentence for a refused address; else "timed out", "can't connect", "cancelled", or
    // libcurl's own text for the code.
    std::string message() const;
    // The exchange was ended by the caller's keep-going check.
    bool aborted() const;
};

// The caller's side of one exchange.
class StorageReader {
  public:
    virtual ~StorageReader() = default;
    // The final answer's status and Content-Range (nullptr when absent); false ends the
    // exchange without its body.
    virtual bool on_head(std::uint16_t status, const std::string* content_range) = 0;
    // One piece of the body; false ends the exchange there.
    virtual bool on_body(std::string_view piece) = 0;
};

class StorageClient {
  public:
    static std::expected<std::shared_ptr<const StorageClient>, StorageFailure> build(
        StorageOptions options);
    ~StorageClient();
    StorageClient(const StorageClient&) = delete;
    StorageClient& operator=(const StorageClient&) = delete;

    const StorageOptions& options() const { return options_; }

  private:
    explicit StorageClient(StorageOptions options) : options_(std::move(options)) {}
    StorageOptions options_;
};

// One download thread's handle. Not shared between threads.
class StorageSession {
  public:
    explicit StorageSession(std::shared_ptr<const StorageClient> client);
    ~StorageSession();
    StorageSession(const StorageSession&) = delete;
    StorageSession& operator=(const StorageSession&) = delete;

    // GET `url`, from byte `range_from` on when it is not 0. `keep_going` is asked often while
    // the exchange runs (also during a stall); false aborts it. An exchange ended by the
    // reader is not a failure.
    std::expected<void, StorageFailure> get(const std::string& url, std::uint64_t range_from,
                                            StorageReader& reader,
                                            const std::function<bool()>& keep_going);

  private:
    struct Handle;
    std::shared_ptr<const StorageClient> client_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace download::fetch
