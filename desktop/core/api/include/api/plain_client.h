// The plain HTTP client, declared apart from the API client so that its users do not compile
// every endpoint's records.
#pragma once

#include <chrono>
#include <expected>

#include "net/http_client.h"

namespace api {

// A client with the launcher's User-Agent, no token, the given total time limit, a 10 s
// connect limit and no redirects followed; https only unless plain http is allowed. The
// sign-in and the cloud-save storage build their own clients with it.
std::expected<net::HttpClient, net::HttpFailure> build_plain_client(
    std::chrono::nanoseconds timeout, bool allow_plain_http);

}  // namespace api
