// The storage client: one reused libcurl handle per download thread.
#include "fetch/storage.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>

#include "base/ascii.h"
#include "net/curl_setup.h"
#include "net/http_client.h"
#include "net/url.h"

namespace download::fetch {
namespace {

// Streams one storage object over HTTP into a `StorageReader`. A client built once holds the
// options, and a session adds a curl handle that is reused from one `get` to the next. `get`
// checks the address, configures the handle and runs the transfer, during which the header, body
// and progress callbacks share one `Exchange`. The reader sees the head before any body bytes.
// Callbacks note a stop or an exception in the `Exchange`, and `get` reads those notes before
// curl's own result.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Lives on the stack of `get` for one transfer and borrows the reader and `keep_going`, so nothing
// here may be used after `get` returns.
struct Exchange {
    CURL* easy = nullptr;
    StorageReader* reader = nullptr;
    const std::function<bool()>* keep_going = nullptr;
    bool allow_plain_http = false;
    std::optional<std::string> content_range;
    bool has_location = false;
    bool insecure_redirect = false;  // a redirect to an address that is not https
    bool head_delivered = false;
    bool stopped_by_reader = false;
    std::exception_ptr error;

    bool deliver_head() {
        if (head_delivered) {
            return true;
        }
        // Set before the call, so `on_head` runs at most once per transfer, even if it refuses or
        // throws.
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (!reader->on_head(static_cast<std::uint16_t>(status),
                             content_range ? &*content_range : nullptr)) {
            stopped_by_reader = true;
            return false;
        }
        return true;
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    try {
        // A status line starts another response in the same transfer, after a 100 or a redirect
        // for example. Forgetting the earlier headers keeps a redirect's Content-Range from being
        // reported with the final answer.
        if (line.starts_with("HTTP/")) {
            exchange->content_range.reset();
            exchange->has_location = false;
        } else if (ascii::trim(line).empty()) {
            long status = 0;
            curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
            // An interim response has its own blank line; delivering its head would use up the
            // single `on_head` call on a 1xx status.
            if (status >= 100 && status < 200) {
                return length;
            }
            if (is_redirect_status(status) && exchange->has_location) {
                return length;  // curl follows it (https only) or fails the exchange
            }
            if (!exchange->deliver_head()) {
                // A count other than `length` makes curl end the transfer with an error;
                // `stopped_by_reader` tells `get` that this was intended.
                return 0;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            const auto name = ascii::trim(line.substr(0, colon));
            if (ascii::equals_ignore_case(name, "content-range")) {
                exchange->content_range = std::string(ascii::trim(line.substr(colon + 1)));
            } else if (ascii::equals_ignore_case(name, "location")) {
                exchange->has_location = true;
                // A relative address keeps the scheme of the request, which is checked.
                const auto location = ascii::trim(line.substr(colon + 1));
                if (location.find("://") != std::string_view::npos &&
                    !net::is_secure_url(location, exchange->allow_plain_http)) {
                    // The flag stops nothing itself. `get` consults it when curl has failed, to
                    // report the redirect as the cause.
                    exchange->insecure_redirect = true;
                }
            }
        }
    } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is parked here and the
        // transfer is ended instead.
        exchange->error = std::current_exception();
        return 0;
    }
    return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t length = size * count;
    try {
        // The head has normally been delivered at the blank line, which makes the first call a
        // plain true; it is repeated so that no body can precede it.
        if (!exchange->deliver_head() || !exchange->reader->on_body({data, length})) {
            exchange->stopped_by_reader = true;
            // Returning 0 would count as success for an empty piece, so the dedicated error value
            // is used.
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        exchange->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* exchange = static_cast<Exchange*>(user);
    try {
        // A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, the code `aborted`
        // tests for. curl also calls this while no data arrives, so a silent transfer can be
        // stopped. A `keep_going` that throws counts as a stop.
        return (*exchange->keep_going)() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace

std::string StorageFailure::message() const {
    switch (refused) {
        case Refused::link:
            return "the download link is not a secure (https) address, so it was not followed";
        case Refused::redirect:
            return "the storage server redirected the download to an address that is not secure "
                   "(https), so it was not followed";
        case Refused::none:
            break;
    }
    // The wording of the API client's transport failures, from the code alone.
    return net::HttpFailure{curl_code}.message();
}

// True for a stop by `keep_going`, not for one by the reader, which `get` returns as success.
bool StorageFailure::aborted() const {
    return curl_code == CURLE_ABORTED_BY_CALLBACK;
}

std::expected<std::shared_ptr<const StorageClient>, StorageFailure> StorageClient::build(
    StorageOptions options) {
    if (CURLcode rc = net::curl::global_init(); rc != CURLE_OK) {
        return std::unexpected(StorageFailure{rc});
    }
    // An explicit `ca_file` wins over the environment, and an empty variable counts as unset.
    if (!options.ca_file) {
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
            options.ca_file = ca;
        }
    }
    return std::shared_ptr<const StorageClient>(new StorageClient(std::move(options)));
}

StorageClient::~StorageClient() = default;

struct StorageSession::Handle {
    struct Deleter {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    // May be null when curl cannot allocate; the constructor stays silent and `get` reports it.
    // Reusing the handle lets curl keep connections open between requests, but it must serve one
    // thread at a time.
    std::unique_ptr<CURL, Deleter> easy{curl_easy_init()};
};

StorageSession::StorageSession(std::shared_ptr<const StorageClient> client)
    : client_(std::move(client)), handle_(std::make_unique<Handle>()) {}

StorageSession::~StorageSession() = default;

// Success means that the exchange ended without a transport failure, or that the reader stopped
// it. The HTTP status is not judged here: the reader receives it in `on_head`.
std::expected<void, StorageFailure> StorageSession::get(const std::string& url,
                                                        std::uint64_t range_from,
                                                        StorageReader& reader,
                                                        const std::function<bool()>& keep_going) {
    const StorageOptions& options = client_->options();
    // https only, or plain http to loopback when allowed; checked here so no caller forgets.
    if (!net::is_secure_url(url, options.allow_plain_http)) {
        return std::unexpected(
            StorageFailure{CURLE_UNSUPPORTED_PROTOCOL, StorageFailure::Refused::link});
    }
    CURL* h = handle_->easy.get();
    if (h == nullptr) {
        return std::unexpected(StorageFailure{CURLE_OUT_OF_MEMORY});
    }
    Exchange exchange;
    exchange.easy = h;
    exchange.reader = &reader;
    exchange.keep_going = &keep_going;
    exchange.allow_plain_http = options.allow_plain_http;
    // An offset of 4096 becomes "4096-", from that byte to the end. Offset 0 sends no range, so
    // the request is for the whole object.
    const std::string range = range_from > 0 ? std::to_string(range_from) + "-" : std::string();

    const std::string agent(storage_user_agent);
    net::curl::Transport transport{
        options.allow_plain_http,
        5,
        options.connect_timeout,
        net::LowSpeedLimit{static_cast<std::uint32_t>(options.low_speed_bytes),
                           options.low_speed_time},
        options.buffer_size,
        options.ca_file ? &*options.ca_file : nullptr,
        agent.c_str()};
    bool ok = net::curl::set_transport(h, transport);
    // One failure keeps `ok` false through the later calls. Options persist on the reused handle,
    // so the callback pointers are set anew for this `Exchange`, and a null range clears the one
    // left by an earlier request.
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str()));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_piece));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));
    // A handle that is only partly configured could still point at the `Exchange` of an earlier
    // call, so it must not run.
    if (!ok) {
        return std::unexpected(StorageFailure{CURLE_FAILED_INIT});
    }
    // The user agent string is copied by libcurl; the range text lives until perform returns.
    const CURLcode rc = curl_easy_perform(h);
    // The order matters: an exception and a reader's stop both surface as curl errors too, so they
    // are sorted out before `rc` is looked at.
    if (exchange.error) {
        return std::unexpected(
            StorageFailure{CURLE_OUT_OF_MEMORY});  // a callback ran out of memory
    }
    if (exchange.stopped_by_reader) {
        return {};
    }
    if (rc != CURLE_OK) {
        return std::unexpected(StorageFailure{rc, exchange.insecure_redirect
                                                      ? StorageFailure::Refused::redirect
                                                      : StorageFailure::Refused::none});
    }
    // Catches an answer that completed without either callback delivering its head; otherwise it
    // does nothing. A refusal by the reader is still a success.
    exchange.deliver_head();
    return {};
}

}  // namespace download::fetch
