// The first byte picks the path: 0 frames, 1 transport parameters, 2 one datagram's packets opened under the
// Initial keys of a fixed connection ID, 3 a server connection made from the first datagram and fed the rest
// (each datagram prefixed by a 16-bit length), answering after each.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "korvel/transport/quic/connection.h"

using namespace korvel;
using namespace korvel::quic;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

ca::KeyPairPtr serverKey() {
  static ca::KeyPairPtr kp = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    auto pem = [](auto write) {
      BIO* b = BIO_new(BIO_s_mem());
      write(b);
      char* p = nullptr;
      long n = BIO_get_mem_data(b, &p);
      std::string s(p, size_t(n));
      BIO_free(b);
      return s;
    };
    std::string c = pem([cert](BIO* b) { PEM_write_bio_X509(b, cert); });
    std::string k = pem([key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    auto r = ca::X509KeyPair(c, k);
    if (!r) broken("key pair");
    return *r;
  }();
  return kp;
}

void frames(View b) {
  size_t off = 0;
  while (off < b.size()) {
    ConnError err;
    size_t start = off;
    auto f = ParseFrame(b, off, err);
    if (!f) return;
    if (off <= start) broken("ParseFrame made no progress");
    // What parsed encodes to something that parses to the same encoding.
    Bytes once;
    AppendFrame(once, *f);
    size_t o2 = 0;
    ConnError e2;
    auto again = ParseFrame(once, o2, e2);
    if (!again) broken("an encoded frame does not parse");
    Bytes twice;
    AppendFrame(twice, *again);
    if (once != twice) broken("frame encoding is not stable");
  }
}

void params(View b) {
  for (bool fromServer : {false, true}) {
    ConnError err;
    auto p = DecodeTransportParameters(b, fromServer, err);
    if (!p) {
      if (err.code != code::kTransportParameterError) broken("wrong error code for bad parameters");
      continue;
    }
    auto enc = EncodeTransportParameters(*p);
    if (!DecodeTransportParameters(enc, fromServer, err)) broken("encoded parameters do not decode");
  }
}

void packets(View in) {
  static const uint8_t id[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  static const PacketKey keys[2] = {PacketKey::Initial(kVersion1, ConnectionID(View(id, 8)), true),
                                    PacketKey::Initial(kVersion1, ConnectionID(View(id, 8)), false)};
  Bytes d(in.begin(), in.end());
  size_t off = 0;
  while (off < d.size()) {
    std::span<uint8_t> rest(d.data() + off, d.size() - off);
    auto h = ParseHeader(rest, 8);
    if (!h || h->end > rest.size() || h->end == 0) return;
    if (h->type == PacketType::Initial || h->type == PacketType::OneRTT) {
      const PacketKey& k = keys[rest[0] & 1];
      if (auto pnLen = k.Unmask(rest.data(), h->pnOffset, h->end)) {
        if (h->pnOffset + *pnLen > h->end) broken("packet number past the packet");
        auto n = k.Open(rest.data(), h->pnOffset + *pnLen, h->end, 0);
        if (n) frames(View(rest.data() + h->pnOffset + *pnLen, *n));
      }
    }
    if (!(rest[0] & 0x80)) return;
    off += h->end;
  }
}

void server(View in) {
  Time now = Time{} + std::chrono::hours(1);
  std::unique_ptr<Connection> c;
  uint8_t out[1500];
  for (size_t off = 0; off + 2 <= in.size();) {
    size_t n = size_t(in[off]) << 8 | in[off + 1];
    off += 2;
    n = std::min(n, in.size() - off);
    Bytes d(in.begin() + off, in.begin() + off + n);
    off += n;
    if (!c) {
      auto h = ParseHeader(d, 8);
      if (!h || h->type != PacketType::Initial) return;
      tls::ServerOptions so;
      so.certificate = serverKey();
      so.alpn = {"h3"};
      auto s = Connection::Server({}, so, *h, now);
      if (!s) return;
      c = std::move(*s);
    }
    c->Receive(d, now);
    uint64_t sent = 0;
    for (int i = 0; i < 64; ++i) {
      size_t m = c->Send(out, now);
      if (m == 0) break;
      sent += m;
    }
    (void)sent;
    now += std::chrono::milliseconds(7);
    if (c->NextTimeout() != Time{} && c->NextTimeout() <= now) c->OnTimeout(now);
    if (c->Closed()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  View rest(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0: frames(rest); break;
    case 1: params(rest); break;
    case 2: packets(rest); break;
    case 3: server(rest); break;
  }
  return 0;
}
