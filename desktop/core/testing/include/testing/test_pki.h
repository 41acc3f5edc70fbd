// A certificate authority and a server certificate for 127.0.0.1, localhost and [::1], made
// afresh for each test run, so HTTPS tests talk to a real TLS server with checks switched on.
#pragma once

#include <filesystem>

namespace core::testing {

struct TestPki {
    std::filesystem::path folder;     // a private temporary folder, removed at exit
    std::filesystem::path ca_file;    // the CA certificate (PEM)
    std::filesystem::path cert_file;  // the server certificate (PEM), signed by the CA
    std::filesystem::path key_file;   // the server's private key (PEM)
};

// Made on first use in this process; later calls give the same files.
const TestPki& test_pki();

// Makes HTTP clients built from now on trust the test CA (through SSL_CERT_FILE, as in
// production) and reach loopback addresses without a proxy. Call before starting threads.
void trust_test_ca();

}  // namespace core::testing
