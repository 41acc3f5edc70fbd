/*
 * Makes a throwaway CA and a server certificate signed by it, writes them as PEM files and points
 * the process's environment at the CA. The work happens in the constructor of one static Holder,
 * which test_pki creates on first use and whose destructor removes the folder. Each checked step
 * goes through require, so a failure surfaces as an exception that names the step. trust_test_ca
 * calls test_pki itself, so the two need no order between them.
 */
#include "testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace core::testing {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

// The context lets OpenSSL derive values from the certificates: "hash" is computed from the
// subject's public key and "keyid" is copied from the issuer. The subject's key must therefore be
// set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca) {
    Cert cert(X509_new());
    require(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clears the top bit, so the number encodes as a positive integer without an extra leading
    // byte: 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starts an hour back, so a slightly slow clock still accepts it. Made at 12:00, the
    // certificate is valid from 11:00 until 12:00 two days later.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Without an issuer the certificate signs itself. Its subject name must be filled in by now,
    // as the next line copies it as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host they dialled against these entries, not the common name, and
        // addresses need IP entries. The last one is "IP:" followed by "::1".
        add_extension(cert.get(), signer, NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1,IP:::1");
        // "always" makes this fail unless the issuer has a subject key identifier, which the CA
        // branch adds.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields above; a later change would
    // break it.
    require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::unique_ptr<FILE, FileClose> open_for_writing(const std::filesystem::path& path) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    require(file != nullptr, "writing a PEM file");
    return file;
}

class Holder {
  public:
    Holder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovrin-test-pki-XXXXXX").string();
        // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this
        // call. The folder is open to its owner alone.
        require(mkdtemp(pattern.data()) != nullptr, "temporary folder");
        pki_.folder = pattern;
        pki_.ca_file = pki_.folder / "ca.pem";
        pki_.cert_file = pki_.folder / "server.pem";
        pki_.key_file = pki_.folder / "server-key.pem";

        // The CA's key is never written to disk and is freed when the constructor ends, so nothing
        // more can be signed by this CA afterwards.
        Key ca_key = make_key();
        Cert ca = make_cert("Tovrin test CA", ca_key.get(), nullptr, ca_key.get(), true);
        Key leaf_key = make_key();
        Cert leaf = make_cert("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), false);

        // The temporary file handle closes at the end of the statement, which flushes the PEM text
        // to disk before anyone is given the path.
        require(PEM_write_X509(open_for_writing(pki_.ca_file).get(), ca.get()) == 1, "CA PEM");
        require(PEM_write_X509(open_for_writing(pki_.cert_file).get(), leaf.get()) == 1,
                "certificate PEM");
        // No cipher and no passphrase: the key is stored unencrypted, so a server can load it
        // without a prompt.
        require(PEM_write_PrivateKey(open_for_writing(pki_.key_file).get(), leaf_key.get(), nullptr,
                                     nullptr, 0, nullptr, nullptr) == 1,
                "key PEM");
    }
    ~Holder() {
        // The error code overload keeps a failed removal from throwing out of a destructor at
        // exit.
        std::error_code ignored;
        std::filesystem::remove_all(pki_.folder, ignored);
    }
    const TestPki& pki() const { return pki_; }

  private:
    TestPki pki_;
};

}  // namespace

const TestPki& test_pki() {
    // Initialised once even when several threads come first together. The reference stays valid
    // until normal exit; a child that leaves through _exit does not remove the parent's folder.
    static const Holder holder;
    return holder.pki();
}

void trust_test_ca() {
    // The environment is only written when it changes, so that later calls, made while other
    // threads may read it, touch nothing.
    auto set = [](const char* name, const char* value) {
        const char* current = std::getenv(name);
        // Compares the text, not the pointers. A differing value from outside, such as a NO_PROXY
        // already set, is replaced rather than extended.
        if (current == nullptr || std::string_view(current) != value) {
            setenv(name, value, 1);
        }
    };
    set("SSL_CERT_FILE", test_pki().ca_file.c_str());
    set("NO_PROXY", "127.0.0.1,localhost,::1");
    set("no_proxy", "127.0.0.1,localhost,::1");
}

}  // namespace core::testing
