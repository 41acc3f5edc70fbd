/*
 * Lets a web context accept one named certificate for one loopback host, both taken from the
 * environment. The host is checked before the certificate file is read, and the context changes
 * only after every check has passed, so a failure leaves it as it was.
 */
#include "shell_gtk/dev_server_trust.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "files/fsutil.h"

namespace shell::gtk {
namespace {

// A certificate file holds a few kilobytes; the bound only stops a wrong file early.
constexpr std::uint64_t max_certificate_bytes = 1 << 20;

bool is_loopback(const char* host) {
    if (g_strcmp0(host, "localhost") == 0) {
        return true;
    }
    GInetAddress* address = g_inet_address_new_from_string(host);
    if (address == nullptr) {
        return false;
    }
    const bool loopback = g_inet_address_get_is_loopback(address);
    g_object_unref(address);
    return loopback;
}

}  // namespace

// False means neither variable is set, which is no error; true means the exception was added.
std::expected<bool, std::string> allow_dev_server(WebKitWebContext* context) {
    const char* file = g_getenv("TOVRIN_DEV_SERVER_CERT");
    const char* host = g_getenv("TOVRIN_DEV_SERVER_HOST");
    if (file == nullptr && host == nullptr) {
        return false;
    }
    if (file == nullptr || host == nullptr) {
        return std::unexpected(
            "TOVRIN_DEV_SERVER_CERT and TOVRIN_DEV_SERVER_HOST are only used together");
    }
    if (!is_loopback(host)) {
        return std::unexpected(std::string("TOVRIN_DEV_SERVER_HOST ") + host +
                               " is not a loopback address");
    }
    const std::string named = std::string("TOVRIN_DEV_SERVER_CERT ") + file + ": ";
    auto pem = fsutil::read_bytes(std::filesystem::path(file), max_certificate_bytes);
    if (!pem) {
        return std::unexpected(named + pem.error().message());
    }
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_pem(pem->data(), static_cast<gssize>(pem->size()), &error);
    if (certificate == nullptr) {
        // Copied before the error is cleared, which frees its message.
        std::string text = named + (error != nullptr ? error->message : "no certificate");
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    // Covers this certificate on this host alone; other hosts keep the usual checks.
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host);
    g_object_unref(certificate);
    return true;
}

}  // namespace shell::gtk
