// The envelope: reading its JSON forms, verifying it, and opening signed documents.
#include "contracts/envelope.h"

#include <fmt/format.h>

#include <array>

#include "ed25519.h"
#include "json/reader.h"
#include "json/writer.h"

namespace contracts {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

const Shape& envelope_shape() {
    static const Shape shape = Shape::Object({{"v", Shape::SafeInteger()},
                                              {"kid", Shape::String()},
                                              {"purpose", Shape::String()},
                                              {"payload", Shape::String()},
                                              {"sig", Shape::String()}});
    return shape;
}

std::unexpected<EnvelopeError> refuse(EnvelopeError::Detail detail) {
    return std::unexpected<EnvelopeError>(std::move(detail));
}

}  // namespace

// ---- the record ----

json::Value Envelope::to_value() const {
    return json::to_value(*this);
}

void Envelope::serialize_entry(json::Writer& writer) const {
    writer.key("envelope");
    json::Codec<Envelope>::write(writer, *this);
}

std::string_view purpose_text(EnvelopePurpose purpose) {
    return purpose == EnvelopePurpose::BuildManifest ? "build-manifest" : "launcher-update";
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
    const auto bytes = encoding::decode_canonical_base64(text);
    if (!bytes || bytes->size() != 32) {
        return std::nullopt;
    }
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes_.begin());
    if (!ed25519::is_curve_point(key.bytes_)) {
        return std::nullopt;
    }
    return key;
}

// ---- errors ----

std::string EnvelopeError::text() const {
    return std::visit(
        Overloaded{
            [](const Malformed&) { return std::string("envelope is malformed"); },
            [](const UnsupportedVersion& e) {
                return fmt::format("envelope version {} is not supported", e.v);
            },
            [](const UnknownKey& e) { return fmt::format("no trusted key {}", e.kid); },
            [](const WrongPurpose& e) {
                return fmt::format("expected purpose {}, got {}", e.expected, e.got);
            },
            [](const BadSignature&) { return std::string("signature does not verify"); },
            [](const BadPayload&) { return std::string("payload is not a UTF-8 JSON object"); },
        },
        detail_);
}

std::string_view EnvelopeError::code() const {
    return std::visit(
        Overloaded{
            [](const Malformed&) { return std::string_view("envelope-malformed"); },
            [](const UnsupportedVersion&) { return std::string_view("unsupported-version"); },
            [](const UnknownKey&) { return std::string_view("unknown-kid"); },
            [](const WrongPurpose&) { return std::string_view("wrong-purpose"); },
            [](const BadSignature&) { return std::string_view("bad-signature"); },
            [](const BadPayload&) { return std::string_view("bad-payload"); },
        },
        detail_);
}

std::string DocumentError::text() const {
    return std::visit(Overloaded{
                          [](const Envelope& e) { return e.error.text(); },
                          [](const Manifest& e) { return e.error.text(); },
                          [](const Update& e) { return e.error.text(); },
                      },
                      detail_);
}

// ---- verification ----

std::vector<std::uint8_t> envelope_signing_message(std::string_view purpose,
                                                   std::span<const std::uint8_t> payload) {
    std::string prefix;
    prefix.reserve(envelope_domain.size() + purpose.size() + 1);
    prefix.append(envelope_domain).append(purpose).push_back('\n');
    std::vector<std::uint8_t> message;
    message.reserve(prefix.size() + payload.size());
    message.assign(prefix.begin(), prefix.end());
    if (!payload.empty()) {
        message.insert(message.end(), payload.begin(), payload.end());
    }
    return message;
}

std::expected<json::Value, EnvelopeError> envelope_from_value(const TrustedKeys& keys,
                                                              EnvelopePurpose expected,
                                                              const json::Value& value) {
    if (!check_shape(envelope_shape(), value)) {
        return refuse(EnvelopeError::Malformed{});
    }
    auto envelope = json::from_value<Envelope>(value);
    if (!envelope) {
        return refuse(EnvelopeError::Malformed{});
    }
    return verify_envelope(keys, expected, *envelope);
}

std::expected<json::Value, EnvelopeError> verify_envelope(const TrustedKeys& keys,
                                                          EnvelopePurpose expected,
                                                          const Envelope& envelope) {
    if (envelope.v != 1) {
        return refuse(EnvelopeError::UnsupportedVersion{envelope.v});
    }
    const auto key = keys.find(envelope.kid);
    if (key == keys.end()) {
        return refuse(EnvelopeError::UnknownKey{envelope.kid});
    }
    const std::string_view purpose = purpose_text(expected);
    if (envelope.purpose != purpose) {
        return refuse(EnvelopeError::WrongPurpose{std::string(purpose), envelope.purpose});
    }
    // The payload is decoded straight behind the message prefix, so the signed message of a
    // large manifest is built without a second copy.
    std::vector<std::uint8_t> message = envelope_signing_message(purpose, {});
    const std::size_t prefix = message.size();
    message.reserve(prefix + envelope.payload.size() / 4 * 3 + 3);
    const auto signature = encoding::decode_base64url(envelope.sig);
    if (!encoding::append_base64url(envelope.payload, message) || !signature) {
        return refuse(EnvelopeError::Malformed{});
    }
    if (signature->size() != 64) {
        return refuse(EnvelopeError::BadSignature{});
    }
    if (!ed25519::verify(key->second.bytes(),
                         std::span<const std::uint8_t, 64>(signature->data(), 64), message)) {
        return refuse(EnvelopeError::BadSignature{});
    }
    const std::string_view payload(reinterpret_cast<const char*>(message.data()) + prefix,
                                   message.size() - prefix);
    auto document = json::parse(payload);
    if (!document || !document->is_object()) {
        return refuse(EnvelopeError::BadPayload{});
    }
    return std::move(*document);
}

// GCC 12 at -O3 wrongly reports the moved error variant as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::expected<manifest::BuildManifest, DocumentError> open_build_manifest(
    const TrustedKeys& keys, const json::Value& envelope) {
    auto payload = envelope_from_value(keys, EnvelopePurpose::BuildManifest, envelope);
    if (!payload) {
        return std::unexpected<DocumentError>(DocumentError::Envelope{std::move(payload.error())});
    }
    auto manifest = manifest::parse_build_manifest(*payload);
    if (!manifest) {
        return std::unexpected<DocumentError>(DocumentError::Manifest{std::move(manifest.error())});
    }
    return std::move(*manifest);
}

std::expected<LauncherUpdate, DocumentError> open_launcher_update(const TrustedKeys& keys,
                                                                  const json::Value& envelope) {
    auto payload = envelope_from_value(keys, EnvelopePurpose::LauncherUpdate, envelope);
    if (!payload) {
        return std::unexpected<DocumentError>(DocumentError::Envelope{std::move(payload.error())});
    }
    auto update = parse_launcher_update(*payload);
    if (!update) {
        return std::unexpected<DocumentError>(DocumentError::Update{std::move(update.error())});
    }
    return std::move(*update);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace contracts
