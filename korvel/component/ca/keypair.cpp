/*
 * Builds certificate and key pairs from PEM text, from files or from a freshly generated
 * self-signed certificate, and wraps them in a loader that returns the pair to present. The
 * loader's arguments are tried as inline PEM first and as file paths second. An inline or
 * generated pair stays fixed, while a pair from files sits in shared state that a file watcher
 * replaces under a lock. All these routes end in X509KeyPair, so a pair is handed out only if its
 * key matches its leaf.
 */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/native.h"
#include "korvel/constant/path/path.h"
#include "platform/fswatch/watcher.h"

namespace korvel::ca {

KeyPair::KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyPair::~KeyPair() = default;
const std::vector<std::string>& KeyPair::ChainDER() const { return impl_->der; }

namespace {

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, bioFree>;

// The BIO reads the caller's bytes in place without copying, so the text must outlive it.
BioPtr memBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// The two files are read one after the other, so a rewrite in progress can yield a new certificate
// with the old key; the match check in X509KeyPair then rejects the mix.
Result<KeyPairPtr> loadPairFiles(const std::string& certPath, const std::string& keyPath) {
  auto cert = readFile(certPath);
  if (!cert) return Fail(cert.error());
  auto key = readFile(keyPath);
  if (!key) return Fail(key.error());
  return X509KeyPair(*cert, *key);
}

}  // namespace

Result<KeyPairPtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto impl = std::make_unique<KeyPair::Impl>();
  {
    auto bio = memBio(certPEM);
    // Blocks are kept in input order, so the leaf has to come first in the text. Reaching the end
    // also queues an OpenSSL error, which is why the queue is cleared after the loop.
    for (;;) {
      X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!x) break;
      // The encoding is taken before x is moved from, and der[i] stays the encoding of chain[i].
      impl->der.push_back(DER(x.get()));
      impl->chain.push_back(std::move(x));
    }
    ERR_clear_error();
  }
  if (impl->chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  {
    auto bio = memBio(keyPEM);
    impl->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
  }
  if (!impl->key) return Fail("tls: failed to find any PEM data in key input");
  // Only the first certificate is compared with the key; a chain written root first fails here.
  if (X509_check_private_key(impl->chain[0].get(), impl->key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return std::make_shared<const KeyPair>(std::move(impl));
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  PKeyPtr key;
  const EVP_MD* md = EVP_sha256();
  if (keyType == "ed25519") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // Ed25519 does its own hashing, and X509_sign requires a null digest for it.
    md = nullptr;
  } else if (keyType == "p256") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  } else if (keyType == "p384") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    md = EVP_sha384();
  } else {
    // Any other key type, "rsa" included, ends up here. The key size is read as a size_t from
    // variadic arguments, so a plain int would have the wrong width.
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  }
  if (!key) return Fail(SSLError("key generation failed"));

  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // 8760 hours of 3600 seconds make 31,536,000 seconds. The certificate is valid from one year
  // before now to one year after, which tolerates a peer whose clock runs behind.
  constexpr long kYear = 8760L * 3600;
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), kYear);
  X509_set_pubkey(x.get(), key.get());
  // The signature covers the fields set above, so it has to come last. Success returns the
  // signature's length, hence the test for zero or less.
  if (X509_sign(x.get(), key.get(), md) <= 0) return Fail(SSLError("certificate signing failed"));

  BioPtr certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), x.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(SSLError("PEM encoding failed"));
  // The fingerprint is in the form NewFingerprintVerifier accepts, so a client can pin this
  // certificate with it.
  return RandomKeyPair{bioText(certOut.get()), bioText(keyOut.get()), CalculateFingerprint(DER(x.get()))};
}

namespace {

// State shared by a loader and its watcher: mu guards current, read by loader calls and replaced
// on a reload. It lives as long as some copy of the loader does, and closes the watcher when it
// goes.
struct watchedPair {
  std::shared_mutex mu;
  KeyPairPtr current;
  std::unique_ptr<platform::fswatch::Watcher> watcher;
  ~watchedPair() {
    if (watcher) watcher->Close();
  }
};

}  // namespace

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey) {
  std::string cert(certificate), key(privateKey);
  if (cert.empty() && key.empty()) {
    auto pair = NewRandomTLSKeyPair("rsa");
    if (!pair) return Fail(pair.error());
    cert = pair->Certificate;
    key = pair->PrivateKey;
  }
  auto inline_ = X509KeyPair(cert, key);
  if (inline_) {
    KeyPairPtr kp = *inline_;
    return KeyPairLoader([kp]() -> Result<KeyPairPtr> { return kp; });
  }

  auto& paths = constant::Path();
  std::string certPath = paths.Resolve(cert), keyPath = paths.Resolve(key);
  Error pathErr;
  KeyPairPtr loaded;
  // Both paths must pass the check before either file is opened, since loadPairFiles runs only in
  // the last condition.
  if (!paths.IsSafePath(certPath)) {
    pathErr = paths.ErrNotSafePath(certPath);
  } else if (!paths.IsSafePath(keyPath)) {
    pathErr = paths.ErrNotSafePath(keyPath);
  } else if (auto r = loadPairFiles(certPath, keyPath)) {
    loaded = *r;
  } else {
    pathErr = r.error();
  }
  // The input may have been meant as PEM or as a path, so the error carries both failures.
  if (pathErr)
    return Fail(Error::Wrap("parse certificate failed, maybe format error:" + inline_.error().Text() +
                                ", or path error: " + pathErr.Text(),
                            {inline_.error(), pathErr}));

  auto st = std::make_shared<watchedPair>();
  st->current = loaded;
  // The state owns the watcher, which owns the callback; a strong pointer here would form a cycle
  // and neither would be freed.
  std::weak_ptr<watchedPair> weak = st;
  auto w = platform::fswatch::Watch({certPath, keyPath}, [weak, certPath, keyPath] {
    auto s = weak.lock();
    if (!s) return;
    // The lock is held while the files are read, so reloads run one at a time and loader calls
    // wait for the outcome.
    std::unique_lock lk(s->mu);
    // A rewrite that does not load keeps the pair in service.
    if (auto r = loadPairFiles(certPath, keyPath)) s->current = *r;
  });
  // Without a watcher the loader still serves the pair it loaded.
  if (w) st->watcher = std::move(*w);
  // The caller gets its own shared pointer, so a handshake under way keeps its pair when a reload
  // replaces current.
  return KeyPairLoader([st]() -> Result<KeyPairPtr> {
    std::shared_lock lk(st->mu);
    return st->current;
  });
}

// Tries the argument as PEM text, then as a path, and fills a new pool that is separate from the
// shared one.
Result<CertPoolPtr> LoadCertificates(std::string_view certificate) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  std::string inlineErr = "invalid certificate: " + std::string(certificate);
  auto& paths = constant::Path();
  std::string path = paths.Resolve(certificate);
  auto combined = [&](const Error& e) {
    return Fail(Error::Wrap("parse certificate failed, maybe format error:" + inlineErr + ", or path error: " + e.Text(),
                            {e}));
  };
  if (!paths.IsSafePath(path)) return combined(paths.ErrNotSafePath(path));
  auto content = readFile(path);
  if (!content) return combined(content.error());
  pool->AppendCertsFromPEM(*content);
  return pool;
}

}  // namespace korvel::ca
