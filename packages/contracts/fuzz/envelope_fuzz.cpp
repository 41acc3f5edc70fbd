// Fuzzes the envelope reader and verifier: any JSON text, parsed and opened with the built-in
// build-manifest keys. Must never crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contracts/envelope.h"
#include "contracts/trust.h"
#include "json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const contracts::TrustedKeys keys =
        trust::builtin_trusted_keys(contracts::EnvelopePurpose::BuildManifest);
    const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (value) {
        (void)contracts::envelope_from_value(keys, contracts::EnvelopePurpose::BuildManifest,
                                             *value);
        (void)contracts::open_build_manifest(keys, *value);
        (void)json::from_value<contracts::Envelope>(*value);
    }
    if (const auto envelope = json::read<contracts::Envelope>(
            std::string_view(reinterpret_cast<const char*>(data), size))) {
        (void)contracts::open_build_manifest(keys, *envelope);
    }
    return 0;
}
