// The one exception to the web view's certificate checks: a developer's server on this computer
// (the reference server of the demo and of the window tests) with a certificate of its own.
// TOVRIN_DEV_SERVER_CERT names the PEM file of that server's own certificate and
// TOVRIN_DEV_SERVER_HOST its loopback address; the web view then accepts exactly that
// certificate from exactly that host. Without them it trusts what the system trusts.
#pragma once

#include <expected>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::gtk {

// Reads the two variables and lets `context` accept the certificate from the host. Answers
// whether it did (false: neither variable is set), or the sentence saying why not: only one
// is set, the host is not a loopback address, or the file holds no certificate.
std::expected<bool, std::string> allow_dev_server(WebKitWebContext* context);

}  // namespace shell::gtk
