// The first byte picks the parser: 0 the client core after its hello, fed the rest in pieces whose sizes the
// second byte sets; 1 records opened under a fixed secret; 2 the ClientHello parser, whose result must encode
// back to the same bytes; 3 certificate decompression (the second byte the algorithm); 4 the client core as 0,
// with a fixed client random and no chain check, so that a recorded TLS 1.2 flight's signature holds and the
// TLS 1.2 client goes on to its own flight, the server's change_cipher_spec and Finished; 5 the server's record
// layer and core fed any client flight in pieces (tickets, 0-RTT and client authentication on); 6 the server core
// in QUIC mode, each piece led by a byte naming its encryption level.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/client.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/server.h"

using namespace korvel::tls;

namespace {

std::string pemOf(EVP_PKEY* key, X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  if (cert) PEM_write_bio_X509(b, cert);
  else PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// One Ed25519 certificate for all runs (cheap to sign with).
ServerOptions serverOptions(bool quic) {
  static const korvel::ca::KeyPairPtr kp = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* c = X509_new();
    X509_set_version(c, X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_sign(c, key, nullptr);
    auto r = korvel::ca::X509KeyPair(pemOf(nullptr, c), pemOf(key, nullptr));
    X509_free(c);
    EVP_PKEY_free(key);
    if (!r) abort();
    return *r;
  }();
  static const TicketKeysPtr keys = std::make_shared<TicketKeys>(std::string(32, 't'));
  ServerOptions o;
  o.certificate = kp;
  o.tickets = keys;
  o.maxEarlyData = 1024;
  o.clientAuth = ClientAuthType::VerifyClientCertIfGiven;
  o.quic = quic;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 7) {
    case 0:
    case 4: {
      // One hello for all runs: its keys are the costly part and the flight is what varies.
      static const ClientHello hello = [] {
        auto h = BuildHello(GetFingerprint("chrome").first, {"example.com", {}, {}});
        if (!h) abort();
        return *h;
      }();
      static const ClientHello fixedRandom = [] {
        ClientHello h = hello;
        h.random = std::string(32, 'R');
        return h;
      }();
      static const auto skipVerify = [] {
        auto c = std::make_shared<korvel::ca::TLSConfig>();
        c->InsecureSkipVerify = true;
        return c;
      }();
      bool tls12 = data[0] % 7 == 4;
      ClientSession c({tls12 ? skipVerify : nullptr, "example.com", {}}, tls12 ? fixedRandom : hello);
      if (c.Start()) abort();
      size_t step = data[1] ? data[1] : in.size();
      for (size_t off = 0; off < in.size(); off += step)
        if (c.Feed(in.substr(off, step))) break;
      (void)c.TakeOutput();
      if (c.HandshakeDone()) {
        (void)c.Write("x");
        (void)c.ExportKeyingMaterial("EXPORTER-fuzz", "", 16);
      }
      break;
    }
    case 1: {
      auto rc = RecordCipher::New(data[1] % 3 == 0 ? kAES128GCM : data[1] % 3 == 1 ? kAES256GCM : kChaCha20Poly1305,
                                  std::string(data[1] % 3 == 1 ? 48 : 32, 'k'));
      if (!rc) abort();
      while (in.size() >= kRecordHeader) {
        size_t len = static_cast<uint8_t>(in[3]) << 8 | static_cast<uint8_t>(in[4]);
        if (in.size() < kRecordHeader + len) break;
        if (!(*rc)->Open(in.substr(0, kRecordHeader + len))) break;
        in.remove_prefix(kRecordHeader + len);
      }
      break;
    }
    case 2: {
      auto h = ParseClientHello(in);
      if (h) {
        // Without a padding rule the parsed hello encodes to exactly what was parsed.
        std::string again = h->Marshal();
        if (!h->extensions.empty() && again != in) abort();
      }
      break;
    }
    case 3: {
      if (in.size() < 3) return 0;
      size_t outLen = (static_cast<uint8_t>(in[0]) << 16 | static_cast<uint8_t>(in[1]) << 8 | static_cast<uint8_t>(in[2])) % 70000;
      (void)DecompressCertificate(data[1] % 4, in.substr(3), outLen);
      break;
    }
    case 5: {
      ServerSession s(serverOptions(false));
      size_t step = data[1] ? data[1] : in.size();
      for (size_t off = 0; off < in.size(); off += step)
        if (s.Feed(in.substr(off, step))) break;
      (void)s.TakeOutput();
      (void)s.TakeAppData();
      break;
    }
    case 6: {
      ServerCore s(serverOptions(true));
      size_t step = data[1] ? data[1] : in.size();
      for (size_t off = 0; off < in.size(); off += step + 1) {
        auto level = static_cast<Level>(static_cast<uint8_t>(in[off]) % 4);
        if (s.Provide(level, in.substr(off + 1, step))) break;
      }
      (void)s.TakeOutputs();
      break;
    }
  }
  return 0;
}
