// The envelope: reading its JSON forms, verifying it, and opening signed documents.
#include "contracts/envelope.h"

#include <fmt/format.h>

#include <array>

#include "ed25519.h"
#include "json/reader.h"
#include "json/writer.h"

namespace contracts {
namespace {

constexpr std::string_view envelope_name = "Envelope";
constexpr std::array<std::string_view, 5> envelope_keys{"v", "kid", "purpose", "payload", "sig"};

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

std::string unknown_field(std::string_view key) {
    return fmt::format(
        "unknown field `{}`, expected one of `v`, `kid`, `purpose`, `payload`, `sig`", key);
}

std::optional<std::size_t> key_index(std::string_view key) {
    for (std::size_t i = 0; i < envelope_keys.size(); ++i) {
        if (envelope_keys[i] == key) {
            return i;
        }
    }
    return std::nullopt;
}

std::string* text_member(Envelope& e, std::size_t index) {
    switch (index) {
        case 1:
            return &e.kid;
        case 2:
            return &e.purpose;
        case 3:
            return &e.payload;
        default:
            return &e.sig;
    }
}

std::string length_expectation() {
    return json::message::struct_length_expectation(envelope_name, envelope_keys.size());
}

bool read_member(json::Reader& r, Envelope& out, std::size_t index) {
    if (index == 0) {
        return encoding::read_safe_integer(r, out.v);
    }
    return json::Codec<std::string>::read(r, *text_member(out, index));
}

bool read_object(json::Reader& r, Envelope& out) {
    std::array<bool, 5> seen{};
    bool first = true;
    std::string key;
    json::Reader::Step step;
    while ((step = r.next_key(first, key)) == json::Reader::Step::item) {
        const auto index = key_index(key);
        if (!index) {
            return r.fail_here(unknown_field(key));
        }
        if (seen[*index]) {
            return r.fail_unplaced(json::message::duplicate_field(key));
        }
        seen[*index] = true;
        if (!r.object_colon() || !read_member(r, out, *index)) {
            return false;
        }
    }
    if (step == json::Reader::Step::error) {
        return false;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) {
            return r.fail_unplaced(json::message::missing_field(envelope_keys[i]));
        }
    }
    return true;
}

bool read_array(json::Reader& r, Envelope& out) {
    bool first = true;
    for (std::size_t i = 0; i < envelope_keys.size(); ++i) {
        const json::Reader::Step step = r.next_element(first);
        if (step == json::Reader::Step::error) {
            return false;
        }
        if (step == json::Reader::Step::end) {
            return r.fail_unplaced(json::message::invalid_length(i, length_expectation()));
        }
        if (!read_member(r, out, i)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- the record ----

json::Value Envelope::to_value() const {
    json::Object object;
    object.insert_or_assign("v", json::Value(v));
    object.insert_or_assign("kid", json::Value(kid));
    object.insert_or_assign("purpose", json::Value(purpose));
    object.insert_or_assign("payload", json::Value(payload));
    object.insert_or_assign("sig", json::Value(sig));
    return json::Value(std::move(object));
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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

#pragma GCC diagnostic pop

}  // namespace contracts

// ---- Envelope::deserialize and its writer ----

namespace json {

bool Codec<contracts::Envelope>::read(Reader& r, contracts::Envelope& out) {
    const int c = r.skip_whitespace();
    if (c < 0) {
        return r.fail_peek(message::eof_value);
    }
    if (c != '{' && c != '[') {
        return r.fail_invalid_type(message::struct_expectation(contracts::envelope_name));
    }
    if (!r.enter()) {
        return false;
    }
    r.eat();
    const bool ok = c == '{' ? contracts::read_object(r, out) : contracts::read_array(r, out);
    r.leave();
    // The closing bracket is consumed even after a fault, so that a fault without a place of
    // its own is told where the envelope ends.
    const bool closed = c == '{' ? r.end_object() : r.end_array();
    if (!ok) {
        r.fix_position();
    }
    return ok && closed;
}

bool Codec<contracts::Envelope>::read_value(const Value& v, contracts::Envelope& out,
                                            ValueErrors& e) {
    const auto read_member = [&](std::size_t index, const Value& item) {
        if (index == 0) {
            auto n = encoding::safe_integer(item);
            if (!n) {
                return e.fail(n.error().text());
            }
            out.v = *n;
            return true;
        }
        return Codec<std::string>::read_value(item, *contracts::text_member(out, index), e);
    };
    if (v.is_array()) {
        const Array& items = v.as_array();
        if (items.size() > contracts::envelope_keys.size()) {
            return e.fail(message::invalid_length(items.size(), message::fewer_elements_in_array));
        }
        for (std::size_t i = 0; i < contracts::envelope_keys.size(); ++i) {
            if (i >= items.size()) {
                return e.fail(message::invalid_length(i, contracts::length_expectation()));
            }
            if (!read_member(i, items[i])) {
                return false;
            }
        }
        return true;
    }
    if (!v.is_object()) {
        return e.fail(message::invalid_type(Found::of(v),
                                            message::struct_expectation(contracts::envelope_name)));
    }
    std::array<bool, 5> seen{};
    for (const Member& m : v.as_object()) {
        const auto index = contracts::key_index(m.name());
        if (!index) {
            return e.fail(contracts::unknown_field(m.name()));
        }
        seen[*index] = true;
        if (!read_member(*index, m.value)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) {
            return e.fail(message::missing_field(contracts::envelope_keys[i]));
        }
    }
    return true;
}

void Codec<contracts::Envelope>::write(Writer& w, const contracts::Envelope& envelope) {
    w.begin_object();
    w.key("v");
    w.unsigned_integer(envelope.v);
    w.key("kid");
    w.string(envelope.kid);
    w.key("purpose");
    w.string(envelope.purpose);
    w.key("payload");
    w.string(envelope.payload);
    w.key("sig");
    w.string(envelope.sig);
    w.end_object();
}

}  // namespace json
