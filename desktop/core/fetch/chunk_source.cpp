// The codes and sentences of ChunkSourceError.
#include "fetch/chunk_source.h"

#include <fmt/format.h>

namespace download {

std::string ChunkSourceError::code() const {
    return visit([](const NotSignedIn&) { return "not-signed-in"; },
                 [](const NotFound&) { return "not-found"; },
                 [](const Network&) { return "network"; }, [](const Server&) { return "server"; });
}

std::string ChunkSourceError::message() const {
    return visit([](const NotSignedIn&) { return std::string("not signed in"); },
                 [](const NotFound&) { return std::string("not found or not allowed"); },
                 [](const Network& e) { return fmt::format("network: {}", e.text); },
                 [](const Server& e) {
                     return fmt::format("server {} {}: {}", e.status, e.code, e.message);
                 });
}

}  // namespace download
