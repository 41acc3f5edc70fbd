// download::ChunkSource: how the download engine reaches the server for a game's current build
// and for signed chunk links, without knowing accounts or HTTP; and ChunkSourceError, the four
// ways such a request fails, which the engine turns into its own errors of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_kind.h"
#include "base/error_row.h"
#include "contracts/enums.h"
#include "wire/build.h"

namespace download {

// The engine asks for the links of at most this many chunks per call: the chunk-link call's own
// limit.
inline constexpr std::size_t max_chunk_links_per_call = api::max_chunk_links_per_call;

struct ChunkSourceErrorKinds {
    struct NotSignedIn {
        bool operator==(const NotSignedIn&) const = default;
    };
    struct NotFound {
        bool operator==(const NotFound&) const = default;
    };
    struct Network {
        std::string text;
        bool operator==(const Network&) const = default;
    };
    struct Server {
        std::uint16_t status = 0;  // 0 when the failure has no server status
        std::string code;
        std::string message;
        bool operator==(const Server&) const = default;
    };
    using Variant = std::variant<NotSignedIn, NotFound, Network, Server>;
    static constexpr base::ErrorRow rows[] = {
        {"not-signed-in", "NotSignedIn", "not signed in"},
        {"not-found", "NotFound", "not found or not allowed"},
        {"network", "Network", "network: {text}"},
        {"server", "Server", "server {status} {code}: {message}"},
    };
};

// The codes and sentences are those of the engine's errors of the same names.
class ChunkSourceError : public base::ErrorKind<ChunkSourceErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // The kind's code: "not-signed-in", "not-found", "network", "server".
    std::string code() const { return std::string(row().code); }
    // The kind's sentence with its data: "network: timed out", ...
    std::string message() const;

    bool operator==(const ChunkSourceError&) const = default;
};

// Shared by every job (reference counted) and called from any thread; calls may overlap.
class ChunkSource {
  public:
    virtual ~ChunkSource() = default;

    virtual std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform platform, contracts::GameChannel channel) = 0;

    virtual std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view build_id, std::span<const std::string> sha256s) = 0;
};

}  // namespace download
