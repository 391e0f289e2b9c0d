// Certificates made by a test: a root, an intermediate and leaves with chosen names and validity, as PEM.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <string>
#include <utility>

namespace testsupport {

// Makes X.509 certificates with OpenSSL and exports them as PEM or DER. MakeCert returns an owner
// of the certificate and its key, and passing that owner back as issuer builds a chain from the
// root down. The issuer is needed only during the call, since its name is copied and its key just
// signs.
struct TestCert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  TestCert(TestCert&& o) noexcept : cert(o.cert), key(o.key) { o.cert = nullptr, o.key = nullptr; }
  // Swapping leaves the old handles to o, whose destructor frees them.
  TestCert& operator=(TestCert&& o) noexcept {
    std::swap(cert, o.cert);
    std::swap(key, o.key);
    return *this;
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  std::string CertPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    return take(b);
  }
  std::string KeyPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return take(b);
  }
  std::string DER() const {
    int n = i2d_X509(cert, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate one;
    // the call with null above only measures.
    i2d_X509(cert, &p);
    return out;
  }

 private:
  static std::string take(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

// The context's two certificates let values such as "hash" and "keyid" be worked out from x and
// issuer. X509_add_ext stores a copy, so e is freed here.
inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A P-256 certificate for `cn` signed by issuer (self-signed when null); validity in days from now, `san` such as
// "DNS:localhost,IP:127.0.0.1" (none when empty).
inline TestCert MakeCert(const std::string& cn, const TestCert* issuer, bool ca, long fromDays, long toDays,
                         const std::string& san = {}) {
  static long serial = 100;
  TestCert c;
  c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  c.cert = X509_new();
  X509_set_version(c.cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), ++serial);
  // Days may be negative: -2 and -1 give a certificate that expired a day ago.
  X509_gmtime_adj(X509_getm_notBefore(c.cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), toDays * 86400);
  X509_NAME* name = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the name, so the CN must already be in it for a self-signed certificate to name itself.
  X509_set_issuer_name(c.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(c.cert, c.key);
  X509* signer = issuer ? issuer->cert : c.cert;
  if (ca) {
    addExt(c.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.cert, signer, NID_basic_constraints, "CA:FALSE");
    addExt(c.cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Hashes the public key, which must be set before this.
  addExt(c.cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) addExt(c.cert, signer, NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExt(c.cert, signer, NID_subject_alt_name, san.c_str());
  // Signing comes last, as the signature covers everything set above.
  X509_sign(c.cert, issuer ? issuer->key : c.key, EVP_sha256());
  return c;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace testsupport
