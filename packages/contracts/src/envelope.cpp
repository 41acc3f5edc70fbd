// The envelope: reading its JSON forms, verifying it, and opening signed documents.

// GCC 12 at -O3 wrongly reports the moved error variant as maybe uninitialised, at places
// inside the standard headers, so the whole file is covered.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "contracts/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "contracts/shape.h"
#include "ed25519.h"
#include "json/reader.h"
#include "json/record_codec.h"
#include "json/writer.h"
#include "message_buffer.h"

namespace contracts {
namespace {

// Built once, on the first call, and shared after that. The object must hold just these five
// members: a missing one is refused, and so is an extra one. `v` may be any safe integer here, so
// version 2 passes the shape and is refused later by verify_signature with its own error.
const Shape& envelope_shape() {
    static const Shape shape = Shape::Object({{"v", Shape::SafeInteger()},
                                              {"kid", Shape::String()},
                                              {"purpose", Shape::String()},
                                              {"payload", Shape::String()},
                                              {"sig", Shape::String()}});
    return shape;
}

// Takes any of the error structs, which convert to the variant, and gives a result that fits every
// std::expected with an EnvelopeError, whatever its value type.
std::unexpected<EnvelopeError> refuse(EnvelopeError::Kind kind) {
    return std::unexpected<EnvelopeError>(std::move(kind));
}

}  // namespace

// ---- the record ----

json::Value Envelope::to_value() const {
    return json::to_value(*this);
}

// Writes a key and its value but no braces, so the caller must have an object open in the writer.
void Envelope::serialize_entry(json::Writer& writer) const {
    writer.key("envelope");
    json::Codec<Envelope>::write(writer, *this);
}

// Any purpose but BuildManifest gives the second text, so a new enumerator needs a branch of its
// own. The text is compared with the envelope's member and is also part of the signed bytes:
// changing it makes existing signatures fail.
std::string_view purpose_text(EnvelopePurpose purpose) {
    return purpose == EnvelopePurpose::BuildManifest ? "build-manifest" : "launcher-update";
}

// Three steps can refuse the text: the canonical base64 decoding, the length of 32 bytes (44
// characters with the padding), and the curve check.
std::optional<PublicKey> parse_public_key(std::string_view text) {
    const auto bytes = encoding::decode_canonical_base64(text);
    if (!bytes || bytes->size() != 32) {
        return std::nullopt;
    }
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes_.begin());
    // Not every 32 bytes name a point: y = 2, for one, has no matching x. Checking here means that
    // a PublicKey from this function holds a curve point.
    if (!ed25519::is_curve_point(key.bytes_)) {
        return std::nullopt;
    }
    return key;
}

// ---- errors ----

std::string EnvelopeError::code() const {
    return visit([](const Malformed&) { return "envelope-malformed"; },
                 [](const UnsupportedVersion&) { return "unsupported-version"; },
                 [](const UnknownKey&) { return "unknown-kid"; },
                 [](const WrongPurpose&) { return "wrong-purpose"; },
                 [](const BadSignature&) { return "bad-signature"; },
                 [](const BadPayload&) { return "bad-payload"; });
}

std::string EnvelopeError::message() const {
    return visit(
        [](const Malformed&) { return std::string("envelope is malformed"); },
        [](const UnsupportedVersion& e) {
            return fmt::format("envelope version {} is not supported", e.v);
        },
        [](const UnknownKey& e) { return fmt::format("no trusted key {}", e.kid); },
        [](const WrongPurpose& e) {
            return fmt::format("expected purpose {}, got {}", e.expected, e.got);
        },
        [](const BadSignature&) { return std::string("signature does not verify"); },
        [](const BadPayload&) { return std::string("payload is not a UTF-8 JSON object"); });
}

std::string DocumentError::code() const {
    // Each alternative wraps its own failure in a member named `error`, so one generic lambda
    // serves them all. A new alternative needs that member too.
    return visit([](const auto& e) { return std::string(e.error.code()); });
}

std::string DocumentError::message() const {
    return visit([](const auto& e) { return e.error.message(); });
}

// ---- verification ----

std::vector<std::uint8_t> envelope_signing_message(std::string_view purpose,
                                                   std::span<const std::uint8_t> payload) {
    // The message is the domain, the purpose, a newline and the payload. For "build-manifest" and
    // "{}" that is 19 + 14 + 1 + 2 = 36 bytes. Signer and verifier must build the same bytes, so
    // any change here breaks the signatures already made.
    std::string prefix;
    prefix.reserve(envelope_domain.size() + purpose.size() + 1);
    prefix.append(envelope_domain).append(purpose).push_back('\n');
    std::vector<std::uint8_t> message;
    message.reserve(prefix.size() + payload.size());
    message.assign(prefix.begin(), prefix.end());
    // verify_signature passes an empty payload to get the prefix alone.
    if (!payload.empty()) {
        message.insert(message.end(), payload.begin(), payload.end());
    }
    return message;
}

namespace {

// An envelope's members, seen where they are held (a record or a value), so that the payload
// text of a large document is not copied before it is decoded.
struct EnvelopeView {
    std::uint64_t v = 0;
    // The views borrow their text: the Envelope or json::Value they came from must outlive them.
    std::string_view kid;
    std::string_view purpose;
    std::string_view payload;
    std::string_view sig;
};

// Makes no check of its own. The range of `v` is left to the callers and to verify_signature,
// which accepts only 1.
EnvelopeView view_of(const Envelope& envelope) {
    return {envelope.v, envelope.kid, envelope.purpose, envelope.payload, envelope.sig};
}

// The shape check of the object form, then its members.
std::expected<EnvelopeView, EnvelopeError> view_of(const json::Value& value) {
    // This has to come first: the lookups below dereference what find returns without testing it,
    // and rely on the shape for the members' presence and types.
    if (!check_shape(envelope_shape(), value)) {
        return refuse(EnvelopeError::Malformed{});
    }
    // Turns the number into an integer by its value, so 1.0 counts as version 1.
    const auto v = encoding::safe_integer(*value.find("v"));
    if (!v) {
        return refuse(EnvelopeError::Malformed{});
    }
    return EnvelopeView{*v, value.find("kid")->as_string(), value.find("purpose")->as_string(),
                        value.find("payload")->as_string(), value.find("sig")->as_string()};
}

// The signed message whose signature verified; the decoded payload ends it.
class SignedMessage {
  public:
    // `prefix` counts the bytes before the payload and must not exceed the size of the message, as
    // payload() cuts the buffer there.
    SignedMessage(MessageBuffer bytes, std::size_t prefix)
        : bytes_(std::move(bytes)), prefix_(prefix) {}
    // The text lies in this object's buffer, so it must not be used after the object is gone.
    std::string_view payload() const {
        const auto payload = bytes_.bytes().subspan(prefix_);
        return {reinterpret_cast<const char*>(payload.data()), payload.size()};
    }

  private:
    MessageBuffer bytes_;
    std::size_t prefix_;
};

// Every check of the envelope but reading its payload: version, known key, purpose, the
// encodings, and the signature over the purpose line and the payload.
std::expected<SignedMessage, EnvelopeError> verify_signature(const TrustedKeys& keys,
                                                             EnvelopePurpose expected,
                                                             const EnvelopeView& envelope) {
    // The order of the checks decides which error is reported when several things are wrong:
    // version 2 with an unknown key answers unsupported-version.
    if (envelope.v != 1) {
        return refuse(EnvelopeError::UnsupportedVersion{envelope.v});
    }
    // The match is exact, case included. The table is expected to hold only the keys for the
    // purpose at hand, so a key of another purpose ends here as unknown.
    const auto key = keys.find(envelope.kid);
    if (key == keys.end()) {
        return refuse(EnvelopeError::UnknownKey{std::string(envelope.kid)});
    }
    // An exact comparison, with no trimming. Past it both texts are equal, so the message below is
    // built for the purpose the caller asked for.
    const std::string_view purpose = purpose_text(expected);
    if (envelope.purpose != purpose) {
        return refuse(
            EnvelopeError::WrongPurpose{std::string(purpose), std::string(envelope.purpose)});
    }
    // The payload's size comes from the length of its text alone, which is enough to allocate the
    // buffer; its characters are checked when it is decoded below.
    const auto payload_size = encoding::base64url_decoded_size(envelope.payload.size());
    const auto signature = encoding::decode_base64url(envelope.sig);
    if (!payload_size || !signature) {
        return refuse(EnvelopeError::Malformed{});
    }
    // The payload is decoded straight behind the message prefix: the signed message of a
    // large manifest is built without a second copy.
    const std::vector<std::uint8_t> prefix = envelope_signing_message(purpose, {});
    // One allocation for prefix and payload. The payload "e30" has 3 characters and decodes to the
    // 2 bytes "{}", so for a build manifest the buffer has 34 + 2 = 36 bytes.
    MessageBuffer message(prefix.size() + *payload_size);
    std::copy(prefix.begin(), prefix.end(), message.bytes().begin());
    if (!encoding::decode_base64url_into(envelope.payload,
                                         message.bytes().subspan(prefix.size()))) {
        return refuse(EnvelopeError::Malformed{});
    }
    // Checked after both decodings, so a well-formed text of the wrong length counts as a bad
    // signature and not as malformed: 84 characters give 63 bytes. It must stay ahead of the fixed
    // span below, which takes 64 bytes for granted.
    if (signature->size() != 64) {
        return refuse(EnvelopeError::BadSignature{});
    }
    if (!ed25519::verify(key->second.bytes(),
                         std::span<const std::uint8_t, 64>(signature->data(), 64),
                         message.bytes())) {
        return refuse(EnvelopeError::BadSignature{});
    }
    // The prefix length goes along so that payload() can skip the domain and the purpose line.
    return SignedMessage(std::move(message), prefix.size());
}

// The last check: the verified payload must be one JSON object.
std::expected<json::Value, EnvelopeError> payload_object(std::string_view payload) {
    // Text that is not JSON and JSON that is not an object, such as [1, 2], get the same answer.
    auto document = json::parse(payload);
    if (!document || !document->is_object()) {
        return refuse(EnvelopeError::BadPayload{});
    }
    return std::move(*document);
}

std::expected<json::Value, EnvelopeError> verify_and_parse(const TrustedKeys& keys,
                                                           EnvelopePurpose expected,
                                                           const EnvelopeView& envelope) {
    const auto message = verify_signature(keys, expected, envelope);
    if (!message) {
        return std::unexpected(message.error());
    }
    // The parser reads text inside `message`, which therefore has to live until this call returns.
    return payload_object(message->payload());
}

std::unexpected<DocumentError> envelope_failure(EnvelopeError error) {
    return std::unexpected<DocumentError>(DocumentError::Envelope{std::move(error)});
}

std::expected<manifest::BuildManifest, DocumentError> open_manifest(const TrustedKeys& keys,
                                                                    const EnvelopeView& envelope) {
    std::optional<manifest::BuildManifest> manifest;
    // Starts as a null value, which counts as success. It is replaced only when the direct reading
    // declines, and is looked at only then.
    std::expected<json::Value, EnvelopeError> payload = json::Value();
    {
        auto message = verify_signature(keys, EnvelopePurpose::BuildManifest, envelope);
        if (!message) {
            return envelope_failure(std::move(message.error()));
        }
        // The payload's text read straight into the record, without a JSON value of the whole
        // document. Whatever that reading declines takes the value path, which then decides,
        // so both answer alike. The decoded payload is gone before the rules run.
        manifest = manifest::read_build_manifest_text(message->payload());
        if (!manifest) {
            payload = payload_object(message->payload());
        }
    }
    if (manifest) {
        // The direct reading only fills the record, so the manifest's rules have to be applied
        // here. On the other path parse_build_manifest reports such failures itself.
        if (auto e = manifest::validate_build_manifest(*manifest)) {
            return std::unexpected<DocumentError>(DocumentError::Manifest{std::move(*e)});
        }
        return std::move(*manifest);
    }
    if (!payload) {
        return envelope_failure(std::move(payload.error()));
    }
    auto parsed = manifest::parse_build_manifest(*payload);
    if (!parsed) {
        return std::unexpected<DocumentError>(DocumentError::Manifest{std::move(parsed.error())});
    }
    return std::move(*parsed);
}

}  // namespace

std::expected<json::Value, EnvelopeError> envelope_from_value(const TrustedKeys& keys,
                                                              EnvelopePurpose expected,
                                                              const json::Value& value) {
    // The view points into `value`, which the caller keeps for the whole call.
    const auto envelope = view_of(value);
    if (!envelope) {
        return std::unexpected(envelope.error());
    }
    return verify_and_parse(keys, expected, *envelope);
}

std::expected<json::Value, EnvelopeError> verify_envelope(const TrustedKeys& keys,
                                                          EnvelopePurpose expected,
                                                          const Envelope& envelope) {
    return verify_and_parse(keys, expected, view_of(envelope));
}

std::expected<manifest::BuildManifest, DocumentError> open_build_manifest(
    const TrustedKeys& keys, const json::Value& envelope) {
    const auto view = view_of(envelope);
    if (!view) {
        return envelope_failure(view.error());
    }
    return open_manifest(keys, *view);
}

std::expected<manifest::BuildManifest, DocumentError> open_build_manifest(
    const TrustedKeys& keys, const Envelope& envelope) {
    // Its object form would fail the shape check.
    if (envelope.v > encoding::max_safe_integer) {
        // verify_signature would call 9007199254740992 an unsupported version, while the value
        // overload calls it malformed. Answering here keeps the two overloads alike.
        return envelope_failure(EnvelopeError(EnvelopeError::Malformed{}));
    }
    return open_manifest(keys, view_of(envelope));
}

std::expected<LauncherUpdate, DocumentError> open_launcher_update(const TrustedKeys& keys,
                                                                  const json::Value& envelope) {
    // The update is parsed only after the envelope has passed, so an envelope fault is reported
    // ahead of any fault in the update's own fields.
    auto payload = envelope_from_value(keys, EnvelopePurpose::LauncherUpdate, envelope);
    if (!payload) {
        return envelope_failure(std::move(payload.error()));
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

// The codecs of the records of envelope.h, compiled once for all their users.
template struct json::RecordCodec<contracts::Envelope>;
