// The contract commands of tovrin-inspect: open signed envelopes with the built-in trusted
// keys, check relative paths, compare versions, and sign payloads with a development key.
#include <iostream>
#include <string>

#include "commands.h"
#include "contracts/dev_signing.h"
#include "contracts/envelope.h"
#include "contracts/paths.h"
#include "contracts/trust.h"
#include "json/codec.h"
#include "json/reader.h"

namespace inspect {
namespace {

// Reads FILE as an envelope value and opens it; prints "ok" or the refusal.
template <class Open>
int open_envelope_file(Args args, std::string_view command, Open&& open) {
    if (args.size() != 1) {
        return cannot_run(std::string(command) + " takes one FILE");
    }
    const auto text = read_input(args[0]);
    if (!text) {
        return cannot_run(text.error());
    }
    const auto value = json::parse(*text);
    if (!value) {
        std::cout << value.error().message() << "\n";
        return 1;
    }
    const auto opened = open(*value);
    if (!opened) {
        std::cout << opened.error().message() << "\n";
        return 1;
    }
    std::cout << "ok\n";
    return 0;
}

}  // namespace

int run_manifest(Args args) {
    return open_envelope_file(args, "manifest", [](const json::Value& value) {
        return contracts::open_build_manifest(
            trust::builtin_trusted_keys(contracts::EnvelopePurpose::BuildManifest), value);
    });
}

int run_update(Args args) {
    return open_envelope_file(args, "update", [](const json::Value& value) {
        return contracts::open_launcher_update(
            trust::builtin_trusted_keys(contracts::EnvelopePurpose::LauncherUpdate), value);
    });
}

int run_path(Args args) {
    if (args.size() != 1) {
        return cannot_run("path takes one TEXT");
    }
    const auto code = paths::validate_relative_path(args[0]);
    std::cout << code.value_or("ok") << "\n";
    return code ? 1 : 0;
}

int run_version(Args args) {
    if (args.size() != 2) {
        return cannot_run("version takes two versions A B");
    }
    std::cout << static_cast<int>(encoding::compare_versions(args[0], args[1])) << "\n";
    return 0;
}

// sign KEYFILE PURPOSE PAYLOADFILE [KID]: the envelope as JSON on standard output. The key
// identifier defaults to the built-in one of the purpose.
int run_sign(Args args) {
    if (args.size() != 3 && args.size() != 4) {
        return cannot_run("sign takes KEYFILE PURPOSE PAYLOADFILE [KID]");
    }
    const std::string_view purpose = args[1];
    std::string_view kid;
    if (purpose == contracts::purpose_text(contracts::EnvelopePurpose::BuildManifest)) {
        kid = trust::build_manifest_kid;
    } else if (purpose == contracts::purpose_text(contracts::EnvelopePurpose::LauncherUpdate)) {
        kid = trust::launcher_update_kid;
    } else {
        return cannot_run("PURPOSE is build-manifest or launcher-update");
    }
    if (args.size() == 4) {
        kid = args[3];
    }
    const auto key = contracts::dev::SigningKey::load(std::string(args[0]));
    if (!key) {
        return cannot_run(key.error());
    }
    const auto payload = read_input(args[2]);
    if (!payload) {
        return cannot_run(payload.error());
    }
    std::cout << json::write(key->envelope(kid, purpose, *payload), json::Style::pretty) << "\n";
    return 0;
}

}  // namespace inspect
