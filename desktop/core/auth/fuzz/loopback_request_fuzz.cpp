// Feeds arbitrary bytes to the loopback server's request reading: the head check, the
// callback path and the query values it takes out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/loopback.h"
#include "json/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto request = auth::loopback::classify_request(bytes);
    if (request.kind != auth::loopback::Request::Kind::callback) {
        return 0;
    }
    if (!request.url || request.url->path.size() != 1 || request.url->path.front() != "callback") {
        __builtin_trap();
    }
    for (const char* name : {"state", "code", "error", "error_description"}) {
        if (auto value = auth::loopback::query_param(*request.url, name);
            value && !json::is_valid_utf8(*value)) {
            __builtin_trap();
        }
    }
    return 0;
}
