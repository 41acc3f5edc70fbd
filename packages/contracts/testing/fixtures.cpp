// Helpers shared by the contract tests: test data, development signatures, a small manifest.
#include "contracts/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "contracts/dev_signing.h"
#include "json/reader.h"

namespace contracts::testing {

// Binary mode keeps line ends as stored. A missing file marks the test as failed but does not stop
// it: the caller goes on with empty text.
std::string read_testdata(std::string_view relative) {
    std::ifstream in(std::string(CONTRACTS_TESTDATA) + "/" + std::string(relative),
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing test data " << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json::Value parse_or_fail(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message()) << " in " << text;
    // After a failed parse the caller gets a default Value, so it may report further failures that
    // follow from the first.
    return value ? std::move(*value) : json::Value();
}

// The key is chosen by key_purpose alone; kid and purpose are passed on separately, so a test can
// make an envelope whose names do not match its key.
Envelope signed_envelope(EnvelopePurpose key_purpose, std::string_view kid,
                         std::string_view purpose, std::string_view payload) {
    auto key = dev::SigningKey::load(dev::dev_key_path(key_purpose));
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error());
    return key ? key->envelope(kid, purpose, payload) : Envelope{};
}

std::string digest(char digit) {
    return std::string(64, digit);
}

// The counts must agree with the file list: one file of 5 bytes gives totalSize 5, and its single
// digest of b's gives chunkCount 1.
std::string small_manifest_text() {
    return R"({
  "format": "tovrin-launcher-build/1",
  "gameId": "0f6e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
  "gameSlug": "star-fox-2",
  "buildId": "11111111-2222-4333-8444-555555555555",
  "version": "1.0.0",
  "platform": "linux-x64",
  "createdAt": "2026-01-02T03:04:05.678Z",
  "launch": {"exe": "game", "args": [], "workingDir": ""},
  "chunking": {"algo": "fastcdc", "min": 262144, "avg": 1048576, "max": 4194304},
  "files": [{"path": "game", "size": 5, "sha256": ")" +
           digest('a') + R"(", "executable": true,
             "chunks": [{"sha256": ")" +
           digest('b') + R"(", "offset": 0, "size": 5}]}],
  "emptyDirs": [],
  "totalSize": 5,
  "chunkCount": 1
})";
}

}  // namespace contracts::testing
