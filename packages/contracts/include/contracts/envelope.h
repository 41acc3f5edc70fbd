// The signed envelope: its record and JSON forms, its verification against trusted Ed25519
// keys for one expected purpose, and the two entry points that open signed documents.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_kind.h"
#include "contracts/contract_error.h"
#include "contracts/encoding.h"
#include "contracts/launcher_update.h"
#include "contracts/manifest.h"
#include "json/codec.h"
#include "json/record.h"
#include "json/value.h"

namespace contracts {

// The 19 bytes that begin every signed message, shared with the server's signer.
inline constexpr std::string_view envelope_domain = "tovrin-envelope/v1\n";

struct Envelope {
    encoding::SafeInteger v;
    std::string kid;
    std::string purpose;
    std::string payload;  // strict unpadded base64url of the document's UTF-8 JSON
    std::string sig;      // the 64-byte Ed25519 signature, strict unpadded base64url

    // The object form, keys sorted as every object value.
    json::Value to_value() const;
    // Writes the envelope as the member "envelope" of a record being written.
    void serialize_entry(json::Writer& writer) const;
    bool operator==(const Envelope&) const = default;
};

enum class EnvelopePurpose { BuildManifest, LauncherUpdate };

// "build-manifest" or "launcher-update".
std::string_view purpose_text(EnvelopePurpose purpose);

// An Ed25519 public key whose 32 bytes decode to a point of the curve.
class PublicKey {
  public:
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    bool operator==(const PublicKey&) const = default;

  private:
    friend std::optional<PublicKey> parse_public_key(std::string_view text);
    std::array<std::uint8_t, 32> bytes_{};
};

// Canonical padded base64 of 32 bytes that decode to a curve point; nothing otherwise.
std::optional<PublicKey> parse_public_key(std::string_view text);

// Key identifier to key, holding only the keys that may sign one purpose.
using TrustedKeys = std::map<std::string, PublicKey, std::less<>>;

struct EnvelopeErrorKinds {
    struct Malformed {
        bool operator==(const Malformed&) const = default;
    };
    struct UnsupportedVersion {
        std::uint64_t v;
        bool operator==(const UnsupportedVersion&) const = default;
    };
    struct UnknownKey {
        std::string kid;
        bool operator==(const UnknownKey&) const = default;
    };
    struct WrongPurpose {
        std::string expected;
        std::string got;
        bool operator==(const WrongPurpose&) const = default;
    };
    struct BadSignature {
        bool operator==(const BadSignature&) const = default;
    };
    struct BadPayload {
        bool operator==(const BadPayload&) const = default;
    };
    using Variant = std::variant<Malformed, UnsupportedVersion, UnknownKey, WrongPurpose,
                                 BadSignature, BadPayload>;
};

// Why an envelope was refused.
class EnvelopeError : public base::ErrorKind<EnvelopeErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // "envelope-malformed", "unsupported-version", "unknown-kid", "wrong-purpose",
    // "bad-signature", "bad-payload".
    std::string code() const;
    // The sentence: "envelope is malformed", "no trusted key build-2027-1", ...
    std::string message() const;

    bool operator==(const EnvelopeError&) const = default;
};

struct DocumentErrorKinds {
    struct Envelope {
        EnvelopeError error;
        bool operator==(const Envelope&) const = default;
    };
    struct Manifest {
        ContractError error;
        bool operator==(const Manifest&) const = default;
    };
    struct Update {
        ContractError error;
        bool operator==(const Update&) const = default;
    };
    using Variant = std::variant<Envelope, Manifest, Update>;
};

// Why a signed document could not be opened: its envelope, or the document inside it.
class DocumentError : public base::ErrorKind<DocumentErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    // The envelope error's or the contract error's code.
    std::string code() const;
    // The envelope error's sentence, or the contract error's "code at field".
    std::string message() const;

    bool operator==(const DocumentError&) const = default;
};

// The bytes the signature covers: the domain line, the purpose text, a line feed, the payload.
std::vector<std::uint8_t> envelope_signing_message(std::string_view purpose,
                                                   std::span<const std::uint8_t> payload);

// Shape check of the object form, then verify_envelope. The payload object on success.
std::expected<json::Value, EnvelopeError> envelope_from_value(const TrustedKeys& keys,
                                                              EnvelopePurpose expected,
                                                              const json::Value& value);
std::expected<json::Value, EnvelopeError> verify_envelope(const TrustedKeys& keys,
                                                          EnvelopePurpose expected,
                                                          const Envelope& envelope);

std::expected<manifest::BuildManifest, DocumentError> open_build_manifest(
    const TrustedKeys& keys, const json::Value& envelope);
// The same answer as open_build_manifest(keys, envelope.to_value()), without copying the
// payload text into a value first: the way to open an envelope read as part of a record.
std::expected<manifest::BuildManifest, DocumentError> open_build_manifest(const TrustedKeys& keys,
                                                                          const Envelope& envelope);
std::expected<LauncherUpdate, DocumentError> open_launcher_update(const TrustedKeys& keys,
                                                                  const json::Value& envelope);

}  // namespace contracts

// Envelope::deserialize: the object form with exactly the five keys, or the five values as an
// array in the order v, kid, purpose, payload, sig; `v` read as a safe integer.
template <>
inline constexpr auto json::record<contracts::Envelope> =
    json::Record{"Envelope",
                 json::required("v", &contracts::Envelope::v),
                 json::required("kid", &contracts::Envelope::kid),
                 json::required("purpose", &contracts::Envelope::purpose),
                 json::required("payload", &contracts::Envelope::payload),
                 json::required("sig", &contracts::Envelope::sig)}
        .refusing_unknown_keys();

// Each record's codec is compiled once, in envelope.cpp.
extern template struct json::RecordCodec<contracts::Envelope>;
