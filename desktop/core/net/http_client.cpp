/*
 * Runs HTTP requests over libcurl and streams each answer to a reader. A client holds one share
 * object with pooled connections and name lookups, while every request gets its own easy handle
 * and its own exchange state. During the transfer, header lines gather into a head, which is
 * handed over once before the first body piece, and a progress callback watches for cancellation
 * and a late head. The callbacks only record why they ended the transfer; after libcurl returns,
 * that record decides the result. The buffered call is the streaming one with a reader that stores
 * everything.
 */
#include "net/http_client.h"

#include "base/ascii.h"
#include "net/curl_setup.h"
#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace net {
namespace {

// ---- RAII holders ----

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl returns the head of the list, which is the same pointer once the list is not empty. The
// old pointer is therefore released before the reset, or the reset would free the list just
// extended. On failure the list is unchanged and still owned.
bool append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    list.release();
    list.reset(grown);
    return true;
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Clock = std::chrono::steady_clock;

// State of one exchange, shared with the curl callbacks.
struct Exchange {
    CURL* easy = nullptr;
    ResponseReader* reader = nullptr;
    bool follows_redirects = false;
    ResponseHead head;
    // Also switches off the head timeout: once the head is out, a slow body is left to the other
    // limits.
    bool head_delivered = false;
    bool stopped_by_reader = false;
    // An exception thrown inside a callback, kept here because it must not unwind through
    // libcurl's C code.
    std::exception_ptr error;

    std::size_t body_piece_size = 0;
    std::stop_token stop;
    std::optional<std::chrono::nanoseconds> head_timeout;
    bool head_timed_out = false;
    // When the wait for the next head began: once connected, and again after each redirect.
    std::optional<Clock::time_point> head_wait_start;

    // Called often while the exchange runs; false ends it.
    bool keep_going() {
        // Checked first, so a stop request ends the exchange in any phase, including while the
        // body arrives.
        if (stop.stop_requested()) {
            return false;
        }
        if (!head_timeout || head_delivered) {
            return true;
        }
        if (!head_wait_start) {
            // This time stays zero until the connection and its TLS handshake are done and the
            // request is about to be sent.
            curl_off_t connected_us = 0;
            curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &connected_us);
            if (connected_us <= 0) {
                return true;  // still connecting: the connect limit applies
            }
            // The wait is measured from the first call that sees the connection ready, so its
            // precision depends on how often libcurl calls back.
            head_wait_start = Clock::now();
        }
        if (Clock::now() - *head_wait_start > *head_timeout) {
            head_timed_out = true;
            return false;
        }
        return true;
    }

    // Hands the head over once; false when the reader wants no more.
    bool deliver_head() {
        if (head_delivered) {
            return true;
        }
        // Set before the reader is called, so that a reader that refuses the head or throws is not
        // given it a second time.
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<std::uint16_t>(status);
        if (!reader->on_head(head)) {
            stopped_by_reader = true;
            return false;
        }
        return true;
    }

    // Decides at the blank line after a header block whether this head is the final one. Returning
    // false ends the transfer.
    bool end_of_headers() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) {
            return true;  // an interim answer; the real one follows
        }
        // A redirect status without a Location header leads nowhere, so it falls through and is
        // delivered as an ordinary answer.
        if (follows_redirects && is_redirect_status(status) && head.find("location") != nullptr) {
            head_wait_start.reset();  // the next answer gets a wait of its own
            return true;              // curl follows it, or fails the exchange
        }
        return deliver_head();
    }
};

// libcurl calls this once per header line. Returning anything but the full length makes it abort
// the transfer, which is how a reader's refusal or an exception gets out.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    try {
        // A status line starts a new answer. Headers of an earlier interim answer or redirect are
        // dropped here, so the reader sees only those of the final one.
        if (line.starts_with("HTTP/")) {
            exchange->head = ResponseHead{};
        } else if (ascii::trim(line).empty()) {
            if (!exchange->end_of_headers()) {
                return 0;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            Header header;
            for (char c : ascii::trim(line.substr(0, colon))) {
                header.name.push_back(ascii::to_lower(c));
            }
            header.value = std::string(ascii::trim(line.substr(colon + 1)));
            exchange->head.headers.push_back(std::move(header));
        }
    } catch (...) {
        exchange->error = std::current_exception();
        return 0;
    }
    return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t length = size * count;
    try {
        // Keeps the order the reader relies on: its head comes before any body, and a refused head
        // means no body.
        if (!exchange->deliver_head()) {
            return CURL_WRITEFUNC_ERROR;
        }
        // libcurl keeps to the buffer size it was given; the split makes the bound a promise.
        const size_t piece = exchange->body_piece_size > 0 ? exchange->body_piece_size : length;
        // With a piece size of 16384, 40000 bytes go out as 16384, 16384 and 7232. An empty
        // delivery never enters the loop, even though the piece size may then be 0.
        for (size_t at = 0; at < length; at += piece) {
            std::string_view slice(data + at, std::min(piece, length - at));
            if (!exchange->reader->on_body(slice)) {
                exchange->stopped_by_reader = true;
                return CURL_WRITEFUNC_ERROR;
            }
        }
    } catch (...) {
        exchange->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// A non-zero return makes libcurl end the transfer as aborted by a callback, for a stop request
// and a late head alike; perform tells the two apart.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->keep_going() ? 0 : 1;
}

// Never stops the transfer. It writes into the caller's response, which must outlive it.
class CollectingReader final : public ResponseReader {
  public:
    explicit CollectingReader(HttpResponse& response) : response_(response) {}
    bool on_head(const ResponseHead& head) override {
        response_.head = head;
        return true;
    }
    bool on_body(std::string_view piece) override {
        response_.body.append(piece);
        return true;
    }

  private:
    HttpResponse& response_;
};

}  // namespace

// ---- ResponseHead ----

const std::string* ResponseHead::find(std::string_view name) const {
    // With repeated headers the first one wins.
    for (const auto& header : headers) {
        if (ascii::equals_ignore_case(header.name, name)) {
            return &header.value;
        }
    }
    return nullptr;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
    const std::string* value = find("content-length");
    // At most nineteen digits (under 10^19 bytes), a length that always fits 64 bits.
    if (value == nullptr || value->size() > 19) {
        return std::nullopt;
    }
    return ascii::parse_unsigned(*value);
}

// ---- HttpFailure ----

bool HttpFailure::timed_out() const {
    // Covers libcurl's own time limits and the head timeout, which perform reports under the same
    // code.
    return curl_code == CURLE_OPERATION_TIMEDOUT;
}

bool HttpFailure::cancelled() const {
    return curl_code == CURLE_ABORTED_BY_CALLBACK;
}

// Counts TLS and certificate failures as failures to connect. A connection attempt that runs out
// of time is not among them: libcurl reports it as a timeout.
bool HttpFailure::connect_failed() const {
    switch (curl_code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return true;
        default:
            return false;
    }
}

std::string HttpFailure::message() const {
    if (timed_out()) {
        return "timed out";
    }
    if (connect_failed()) {
        return "can't connect";
    }
    if (cancelled()) {
        return "cancelled";
    }
    return curl_easy_strerror(static_cast<CURLcode>(curl_code));
}

// ---- HttpClient ----

struct HttpClient::Shared {
    HttpClientOptions options;
    std::optional<std::string> ca_file;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, so a name lookup doesn't hold up a request that only
    // needs the connection pool.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The cleanup may call the lock functions, which works here because the members, the mutexes
    // among them, are destroyed only after this body has run.
    ~Shared() {
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    // The access kind is ignored: shared and exclusive requests both take the mutex exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const {
    return shared_->options;
}

std::expected<HttpClient, HttpFailure> HttpClient::build(const HttpClientOptions& options) {
    if (CURLcode rc = curl::global_init(); rc != CURLE_OK) {
        return std::unexpected(HttpFailure{rc});
    }
    // On the heap because libcurl keeps its raw address for the lock callbacks. Moving the client
    // moves only the pointer, so that address stays valid.
    auto shared = std::make_unique<Shared>();
    shared->options = options;
    // Read once here, so a later change of the variable doesn't affect this client. An empty value
    // counts as unset.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
        shared->ca_file = ca;
    }
    shared->share = curl_share_init();
    if (shared->share == nullptr) {
        return std::unexpected(HttpFailure{CURLE_OUT_OF_MEMORY});
    }
    // Connections and name lookups are shared by every request of this client. TLS session
    // tickets are not: this libcurl copies a shared session's certificate chain outside the
    // share lock while another thread frees it, a race ThreadSanitizer reports; reused
    // connections keep their TLS anyway.
    CURLSH* share = shared->share;
    // The chain stops at the first refusal. The lock functions and their user data are set before
    // the client exists, so no request can use the share without them.
    bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
        return std::unexpected(HttpFailure{CURLE_FAILED_INIT});
    }
    return HttpClient(std::move(shared));
}

// Succeeds whenever an exchange took place: an HTTP status such as 404 is passed to the reader,
// not returned as a failure. A reader that stops early is also a success. Exceptions from the
// reader are thrown on to the caller.
std::expected<void, HttpFailure> HttpClient::perform(const HttpRequest& request,
                                                     ResponseReader& reader,
                                                     std::stop_token stop) const {
    const HttpClientOptions& options = shared_->options;
    // Every request goes over https, or over plain http to a loopback host when that is
    // allowed; the check is here so that no caller can forget it.
    if (!is_secure_url(request.url, options.allow_plain_http)) {
        return std::unexpected(HttpFailure{CURLE_UNSUPPORTED_PROTOCOL});
    }
    Easy easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(HttpFailure{CURLE_OUT_OF_MEMORY});
    }
    // libcurl holds a pointer to this local through its callbacks. It is declared after the handle
    // but nothing transfers once perform returns, so it lives as long as it is needed.
    Exchange exchange;
    exchange.easy = easy.get();
    exchange.reader = &reader;
    exchange.follows_redirects = options.max_redirects > 0;
    exchange.body_piece_size = options.body_piece_size;
    exchange.stop = std::move(stop);
    exchange.head_timeout = options.head_timeout;

    Slist headers;
    bool has_content_type = false;
    for (const auto& header : request.headers) {
        has_content_type =
            has_content_type || ascii::equals_ignore_case(header.name, "content-type");
        if (!append(headers, header.name + ": " + header.value)) {
            return std::unexpected(HttpFailure{CURLE_OUT_OF_MEMORY});
        }
    }

    CURL* h = easy.get();
    // No configured agent means the default one. An empty string becomes null below, which makes
    // libcurl send no User-Agent header.
    const std::string agent = options.user_agent.value_or(std::string(user_agent));
    curl::Transport transport{options.allow_plain_http,
                              static_cast<long>(options.max_redirects),
                              options.connect_timeout,
                              options.low_speed,
                              static_cast<long>(options.body_piece_size),
                              shared_->ca_file ? &*shared_->ca_file : nullptr,
                              agent.empty() ? nullptr : agent.c_str()};
    bool ok = curl::set_transport(h, transport);
    // A request marked at_most_once gets a new connection, because libcurl may send a request
    // again when a reused connection turns out to be closed.
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_SHARE, shared_->share));
    set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, request.at_most_once ? 1L : 0L));
    // Idle connections kept in the shared pool; curl's default of 5 would close them under load.
    set(curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 64L));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         options.total_timeout ? curl::milliseconds(*options.total_timeout) : 0L));
    // libcurl's progress calls are off by default and are turned on only when there is something
    // to watch: a stop token that can fire or a head timeout.
    if (exchange.stop.stop_possible() || exchange.head_timeout) {
        set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
        set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
        set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange));
    }
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_piece));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));

    if (request.method == Method::get) {
        set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    } else {
        // A PUT is set up as a POST with only the verb replaced, so both send their body in the
        // same way.
        if (request.method == Method::put) {
            set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT"));
        }
        // The size is given explicitly, so a body may contain zero bytes. libcurl doesn't copy the
        // data; it reads the request's own string, which must stay unchanged until the transfer
        // ends. A missing body is sent as an empty one.
        const std::string& body = request.body ? *request.body : std::string();
        set(curl_easy_setopt(h, CURLOPT_POST, 1L));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : ""));
        // No 100-continue round trip, and no form content type that the caller did not ask for.
        bool extra = append(headers, "Expect:");
        // A name with nothing after its colon tells libcurl to leave out a header it would add by
        // itself.
        if (!has_content_type) {
            extra = extra && append(headers, "Content-Type:");
        }
        if (!extra) {
            return std::unexpected(HttpFailure{CURLE_OUT_OF_MEMORY});
        }
    }
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    // Options that failed to set are reported here, before anything is sent.
    if (!ok) {
        return std::unexpected(HttpFailure{CURLE_FAILED_INIT});
    }

    CURLcode rc = curl_easy_perform(h);
    // The order of these checks matters. A callback that ends the transfer also makes libcurl
    // return an error, so the recorded reasons are looked at before its code: an exception first,
    // then a reader that had enough, then a late head, which would otherwise pass for a
    // cancellation.
    if (exchange.error) {
        std::rethrow_exception(exchange.error);
    }
    if (exchange.stopped_by_reader) {
        return {};
    }
    if (exchange.head_timed_out) {
        return std::unexpected(HttpFailure{CURLE_OPERATION_TIMEDOUT});
    }
    if (rc != CURLE_OK) {
        return std::unexpected(HttpFailure{rc});
    }
    // Covers a successful exchange whose head no callback handed over. When it was already
    // delivered this does nothing.
    if (!exchange.deliver_head()) {
        return {};
    }
    return {};
}

// Holds the whole body in memory. On failure whatever had arrived is discarded, so a caller never
// gets a partial response.
std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                          std::stop_token stop) const {
    HttpResponse response;
    CollectingReader reader(response);
    auto result = perform(request, reader, std::move(stop));
    if (!result) {
        return std::unexpected(result.error());
    }
    return response;
}

}  // namespace net
