// The transport rules shared by the API client and the storage client.
#include "net/curl_setup.h"

#include <algorithm>
#include <climits>
#include <mutex>

namespace net::curl {

// The first caller runs the initialisation and callers arriving meanwhile wait for it. The result
// is kept for the life of the process, so a failure is returned to later callers too and is not
// tried again.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// Rounds up, so a limit is never shortened: 1.2 ms becomes 2. Zero and negative durations become
// 1.
long milliseconds(std::chrono::nanoseconds duration) {
    // 0 would mean "no limit" to libcurl.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    if (ms < 1) {
        return 1;
    }
    // Where long has 32 bits this caps the limit at about 24.8 days instead of letting the cast
    // wrap.
    if (ms > LONG_MAX) {
        return LONG_MAX;
    }
    return static_cast<long>(ms);
}

// Redirects may only lead to https, even when the first request may use plain http. With
// max_redirects at 0 a redirect answer is not followed.
bool set_transport(CURL* h, const Transport& transport) {
    bool ok = true;
    // One refused option makes the result false for good, though the later ones are still
    // attempted.
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR,
                         transport.allow_plain_http ? "https,http" : "https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, transport.max_redirects > 0 ? 1L : 0L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, transport.max_redirects));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(transport.connect_timeout)));
    if (transport.low_speed) {
        set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                             static_cast<long>(transport.low_speed->bytes_per_second)));
        set(curl_easy_setopt(
            h, CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(std::max<std::int64_t>(transport.low_speed->period.count(), 1))));
    }
    if (transport.buffer_size > 0) {
        set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, transport.buffer_size));
    }
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, transport.user_agent));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // Null leaves libcurl's own choice of certificate authorities in place.
    if (transport.ca_file != nullptr) {
        set(curl_easy_setopt(h, CURLOPT_CAINFO, transport.ca_file->c_str()));
    }
    if (transport.allow_plain_http) {
        set(curl_easy_setopt(h, CURLOPT_PROXY, ""));  // no proxy, not even from the environment
    }
    set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));  // the path goes out exactly as built
    return ok;
}

}  // namespace net::curl
