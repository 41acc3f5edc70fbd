// For tests: a loopback HTTPS storage serving the chunks of fixture builds at /c/{sha256}, with
// ranged answers, bodies in pieces (optionally paced, so a kill or a pause lands mid-transfer),
// and a record of the digests asked for.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/encoding.h"
#include "install_testing/fixture.h"
#include "testing/https_server.h"

namespace install::fixture {

class ChunkServer {
  public:
    explicit ChunkServer(std::size_t piece_size = 1 << 20,
                         std::chrono::milliseconds piece_delay = std::chrono::milliseconds(0))
        : piece_size_(piece_size),
          piece_delay_(piece_delay),
          server_([this](const core::testing::Request& req, core::testing::Response& res) {
              serve(req, res);
          }) {}

    // Every chunk of the build, cut as `make_build` cut it.
    void add(const Build& build, std::size_t chunk_size) {
        std::lock_guard lock(mutex_);
        for (const auto& file : build.files) {
            for (std::size_t at = 0; at < file.content.size(); at += chunk_size) {
                const std::string piece = file.content.substr(at, chunk_size);
                chunks_[encoding::sha256_hex(encoding::as_bytes(piece))] = piece;
            }
        }
    }
    // Links are this followed by the digest.
    std::string base() const { return server_.base_url() + "/c/"; }
    std::string base_url() const { return server_.base_url() + "/c"; }
    std::vector<std::string> requested() const {
        std::vector<std::string> digests;
        for (const auto& request : server_.requests()) {
            digests.push_back(request.target.substr(3));
        }
        return digests;
    }
    // The Range header of each request, "" when it had none.
    std::vector<std::string> ranges() const {
        std::vector<std::string> found;
        for (const auto& request : server_.requests()) {
            found.push_back(request.header("Range"));
        }
        return found;
    }
    // Called before each answer with the number of requests so far.
    std::function<void(std::size_t)> on_request;
    // Called before each body piece after the first, with the request's number.
    std::function<void(std::size_t)> on_next_piece;

  private:
    void serve(const core::testing::Request& req, core::testing::Response& res) {
        std::string body;
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            count = ++requests_;
            const auto found = chunks_.find(req.path.substr(3));
            if (found == chunks_.end()) {
                res.status = 404;
                return;
            }
            body = found->second;
        }
        if (on_request) {
            on_request(count);
        }
        std::size_t from = 0;
        if (req.has_header("Range")) {
            from = std::stoul(req.header("Range").substr(6));
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(body.size() - 1) + "/" +
                                                std::to_string(body.size()));
        }
        // Chunked, so that the server library leaves the range to us.
        res.set_chunked_content_provider(
            "application/octet-stream", [this, count, body = body.substr(from)](
                                            std::size_t offset, core::testing::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                if (offset > 0 && on_next_piece) {
                    on_next_piece(count);
                }
                std::this_thread::sleep_for(piece_delay_);
                sink.write(body.data() + offset, std::min(piece_size_, body.size() - offset));
                return true;
            });
    }

    const std::size_t piece_size_;
    const std::chrono::milliseconds piece_delay_;
    std::mutex mutex_;
    std::map<std::string, std::string> chunks_;
    std::size_t requests_ = 0;
    // Last: it stops first, so that no request it still serves reads the chunks after they go.
    core::testing::HttpsServer server_;
};

}  // namespace install::fixture
