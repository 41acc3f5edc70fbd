// The process-wide libcurl initialisation and the transport rules every libcurl handle of the
// launcher gets: certificate checks always on, https only (plain http only when allowed, and
// then no proxy at all), redirects followed to https only, no signals, the path sent exactly
// as built, and the connect and low-speed limits.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.h"

namespace net::curl {

// curl_global_init, once per process; later calls give the first result.
CURLcode global_init();

struct Transport {
    bool allow_plain_http = false;
    long max_redirects = 0;  // 0: a redirect is not followed
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    std::optional<LowSpeedLimit> low_speed;  // none: no speed limit
    long buffer_size = 0;                    // 0: libcurl's own receive buffer
    const std::string* ca_file = nullptr;    // trusted in place of the system bundle
    const char* user_agent = nullptr;        // copied by libcurl; none sends no User-Agent
};

// Sets the rules on `easy`; false when libcurl refused one of them.
bool set_transport(CURL* easy, const Transport& transport);

// A duration for libcurl's millisecond options, rounded up so a tiny limit still limits.
long milliseconds(std::chrono::nanoseconds duration);

}  // namespace net::curl
