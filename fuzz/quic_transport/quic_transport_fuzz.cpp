// The first byte picks the path: 0 frames, 1 transport parameters, 2 one datagram's packets opened under the
// Initial keys of a fixed connection ID, 3 a server connection made from the first datagram and fed the rest
// (each datagram prefixed by a 16-bit length), answering after each, 4 ACK frames fed to a client whose last
// few dozen 1-RTT packets were lost on the way, so they meet a real sent history, 5 tokens opened under a fixed
// endpoint key for a crafted address, 6 short datagrams to a client that knows its server's reset token, 7
// PATH_CHALLENGE, NEW_CONNECTION_ID and RETIRE_CONNECTION_ID sequences to either side, 8 stored transport
// parameters of a 0-RTT dial, 9 ACK and ACK_ECN frames as in 4 against packets sent marked ECT(0), with path MTU
// probes among them.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "korvel/transport/quic/connection.h"
#include "korvel/transport/quic/token.h"

using namespace korvel;
using namespace korvel::quic;

namespace {

// Aborting is what makes the fuzzer keep the input as a crash. As this never returns, callers may
// dereference a result straight after a failed check.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The key pair is made on the first call and shared by each later one, so key generation is paid
// for once per process. The key is random, so handshake bytes differ between processes even for
// the same input.
ca::KeyPairPtr serverKey() {
  static ca::KeyPairPtr kp = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one day (86400 seconds) before now to one day after, so the certificate is
    // current throughout a normal run.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same, which makes the certificate self-signed. All fields must be
    // set before X509_sign, because the signature covers them.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // The memory BIO owns the bytes that p points to, so they are copied into a string before
    // BIO_free releases them.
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

// ParseFrame moves off past each frame it reads, and the first frame it refuses ends the walk.
// Besides path 0, packets() sends decrypted payloads through here.
void frames(View b) {
  size_t off = 0;
  while (off < b.size()) {
    ConnError err;
    size_t start = off;
    auto f = ParseFrame(b, off, err);
    if (!f) return;
    // Without progress the loop would read the same frame for ever, so a stall is reported here
    // rather than as a time-out.
    if (off <= start) broken("ParseFrame made no progress");
    // What parsed encodes to something that parses to the same encoding.
    Bytes once;
    // The comparison is between two encodings, not with the input, because QUIC allows longer
    // forms of a number: 1 may arrive as 01 or as 40 01. The first encoding settles on one form,
    // and the second must repeat it.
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

// The same bytes are decoded in both roles, since some parameters are allowed only from a server.
// A refusal in one role therefore does not end the loop.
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
  // The input is const, while removing the header mask and decrypting write into the buffer, so
  // the work is done on a copy.
  Bytes d(in.begin(), in.end());
  size_t off = 0;
  while (off < d.size()) {
    std::span<uint8_t> rest(d.data() + off, d.size() - off);
    auto h = ParseHeader(rest, 8);
    // The end offset is relative to rest. Zero would stall the loop, and a value above rest.size()
    // would let the calls below run past the datagram.
    if (!h || h->end > rest.size() || h->end == 0) return;
    if (h->type == PacketType::Initial || h->type == PacketType::OneRTT) {
      // The lowest bit of the first byte picks which side's keys are tried, so the input can reach
      // both. It is read before Unmask, which may change that bit.
      const PacketKey& k = keys[rest[0] & 1];
      if (auto pnLen = k.Unmask(rest.data(), h->pnOffset, h->end)) {
        if (h->pnOffset + *pnLen > h->end) broken("packet number past the packet");
        auto n = k.Open(rest.data(), h->pnOffset + *pnLen, h->end, 0);
        // Open decrypts in place and returns the plaintext length, so the frames start right after
        // the packet number.
        if (n) frames(View(rest.data() + h->pnOffset + *pnLen, *n));
      }
    }
    // A short-header packet has no length field and takes up the rest of the datagram, so nothing
    // can follow it. Unmasking leaves the top bit alone, so the test still holds here.
    if (!(rest[0] & 0x80)) return;
    off += h->end;
  }
}

void server(View in) {
  // Time is simulated and moves only by the steps below. It starts an hour in, away from Time{},
  // which NextTimeout uses for no timer set.
  Time now = Time{} + std::chrono::hours(1);
  std::unique_ptr<Connection> c;
  uint8_t out[1500];
  for (size_t off = 0; off + 2 <= in.size();) {
    // The length is big-endian, so 01 2c means 300 bytes. A length beyond the input is cut to what
    // is left, and a lone last byte is ignored.
    size_t n = size_t(in[off]) << 8 | in[off + 1];
    off += 2;
    n = std::min(n, in.size() - off);
    Bytes d(in.begin() + off, in.begin() + off + n);
    off += n;
    if (!c) {
      // Only an Initial packet can start the connection. The same datagram is then passed to
      // Receive below, as creating the connection used just its header.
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

// A client and a server made in memory; true once both finished the handshake.
const EndpointKeysPtr& endpointKeys() {
  // One shared set of keys serves tokens(), the server made in handshake() and the reset token
  // computed in resets(). These must agree, or a genuine reset would not match.
  static EndpointKeysPtr k = std::make_shared<EndpointKeys>("fuzz endpoint key");
  return k;
}

bool handshake(std::unique_ptr<Connection>& cl, std::unique_ptr<Connection>& sv, Time& now, const Config& ccfg = {}) {
  auto trust = std::make_shared<ca::TLSConfig>();
  // The certificate from serverKey() is self-signed, so the client has to skip verification for
  // the handshake to finish.
  trust->InsecureSkipVerify = true;
  ClientTLS t;
  t.config = trust;
  t.serverName = "localhost";
  t.alpn = {"h3"};
  auto c = Connection::Client(ccfg, t, now);
  if (!c) broken("client");
  cl = std::move(*c);
  uint8_t buf[1500];
  for (int round = 0; round < 20 && !(cl->HandshakeConfirmed() && sv && sv->HandshakeComplete()); ++round) {
    for (size_t n; (n = cl->Send(buf, now)) > 0;) {
      // The server is created from the client's first datagram, then receives that datagram like
      // any other.
      if (!sv) {
        auto h = ParseHeader(std::span<uint8_t>(buf, n), 8);
        tls::ServerOptions so;
        so.certificate = serverKey();
        so.alpn = {"h3"};
        ServerStart start;
        start.keys = endpointKeys();
        start.clientIP = "192.0.2.7";
        auto s = Connection::Server({}, so, *h, now, start);
        if (!s) broken("server");
        sv = std::move(*s);
      }
      sv->Receive(std::span<uint8_t>(buf, n), now);
    }
    if (sv)
      for (size_t n; (n = sv->Send(buf, now)) > 0;) cl->Receive(std::span<uint8_t>(buf, n), now);
    now += std::chrono::milliseconds(1);
  }
  return cl->HandshakeConfirmed();
}

// What ACK frames may never do to the ECN and path MTU state, however crafted: both verdicts at once, a count of
// congestion marks that shrinks, datagrams that shrink or pass the maximum.
void checkEdges(const Connection& cl, uint64_t& ce) {
  // The caller keeps ce between calls, starting at 0 and using it for one connection only, so that
  // a fall in the count shows up.
  const auto& st = cl.GetStats();
  if (st.ecnValidated && st.ecnFailed) broken("ECN both validated and failed");
  if (st.ecnCEReported < ce) broken("the count of congestion marks shrank");
  ce = st.ecnCEReported;
  for (size_t i = 1; i < st.datagramSizes.size(); ++i)
    if (st.datagramSizes[i] <= st.datagramSizes[i - 1]) broken("the datagram size fell");
  if (cl.MaxDatagramSize() < 1200 || cl.MaxDatagramSize() > 1452) broken("datagram size outside its bounds");
}

// ecn: the client marks what it sends, so that ACK_ECN counts meet a history of marked packets.
void acks(View in, bool ecn) {
  Time now = Time{} + std::chrono::hours(1);
  std::unique_ptr<Connection> cl, sv;
  Config cc;
  cc.ecn = ecn;
  if (!handshake(cl, sv, now, cc)) broken("in-memory handshake failed");
  ECN mark;
  uint64_t ce = 0;
  auto id = cl->OpenStream(true);
  if (!id) broken("open");
  static const Bytes data(60000, 0x5a);
  cl->StreamWrite(*id, data);
  uint8_t buf[1500];
  uint64_t sent = 0;
  // Packets leave 100 microseconds apart, giving them distinct send times. The loop ends after 64
  // or as soon as Send has nothing more it may send.
  for (int i = 0; i < 64; ++i, now += std::chrono::microseconds(100)) {
    size_t n = cl->Send(buf, now, nullptr, &mark);
    if (n == 0) break;
    sent += n;  // lost on the way: the server never sees them
  }
  size_t off = 0;
  while (off < in.size() && !cl->Closing()) {
    ConnError err;
    auto f = ParseFrame(in, off, err);
    if (!f) return;
    if (!std::holds_alternative<AckFrame>(*f)) continue;
    // Each ACK is encoded again by itself, so the client handles one frame at a time and the
    // checks point to the frame that broke them.
    Bytes one;
    AppendFrame(one, *f);
    now += std::chrono::milliseconds(3);
    cl->ReceiveAppFrames(one, now);
    if (cl->BytesInFlight() > cl->GetStats().bytesSent) broken("bytes in flight above bytes sent");
    checkEdges(*cl, ce);
    for (size_t n; (n = cl->Send(buf, now, nullptr, &mark)) > 0;) sent += n;
    if (cl->NextTimeout() != Time{} && cl->NextTimeout() <= now) cl->OnTimeout(now);
    if (cl->BytesInFlight() > cl->GetStats().bytesSent) broken("bytes in flight above bytes sent");
  }
  (void)sent;
}

void tokens(View in) {
  if (in.size() < 2) return;
  // The first byte is the address length, capped by the bytes that follow. With 10 bytes and a
  // first byte of 4, the address is the next 4 and the token the last 5.
  size_t alen = std::min<size_t>(in[0], in.size() - 1);
  std::string addr(in.begin() + 1, in.begin() + 1 + alen);
  View token = in.subspan(1 + alen);
  // A fixed time, 18,250 days after the clock's epoch, keeps token expiry independent of when the
  // input is run.
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  auto o = endpointKeys()->Open(token, addr, addr, now);
  // Nothing crafted opens without the key; what the key sealed opens to what went in.
  if (o) broken("a crafted token opened");
  ConnectionID odcid(in.first(std::min<size_t>(in.size(), 20))), rscid(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  Bytes sealed = endpointKeys()->SealRetry(addr, odcid, rscid, now);
  auto back = endpointKeys()->Open(sealed, addr, addr, now);
  if (!back || !back->retry || !(back->odcid == odcid) || !(back->retryScid == rscid)) broken("a sealed token did not open");
  if (!token.empty()) {
    Bytes bent = sealed;
    // The XOR value lies between 1 and 255, never 0, so exactly one byte always changes. A second
    // token byte of 255 gives 255 % 255 = 0, hence 1.
    bent[token[0] % bent.size()] ^= uint8_t(1 + (token.size() > 1 ? token[1] % 255 : 0));
    if (endpointKeys()->Open(bent, addr, addr, now)) broken("a changed token opened");
  }
}

void resets(View in) {
  Time now = Time{} + std::chrono::hours(1);
  std::unique_ptr<Connection> cl, sv;
  if (!handshake(cl, sv, now)) broken("in-memory handshake failed");
  auto token = endpointKeys()->ResetToken(sv->LocalCID());
  for (size_t off = 0; off < in.size() && !cl->Closing();) {
    // Lengths run from 0 to 63, so a length byte of 70 gives 6. Most are small, as a stateless
    // reset is.
    size_t n = std::min<size_t>(in[off] % 64, in.size() - off - 1);
    Bytes d(in.begin() + off + 1, in.begin() + off + 1 + n);
    off += 1 + n;
    if (d.empty()) continue;
    d[0] = uint8_t((d[0] & 0x3f) | 0x40);  // short headers only, with the fixed bit
    // The size test comes first, which keeps d.end() - 16 inside the buffer. The result is taken
    // before Receive is given the datagram.
    bool endsInToken = d.size() >= 21 && std::equal(token.begin(), token.end(), d.end() - 16);
    cl->Receive(d, now);
    if (cl->Closing() && cl->Close().kind == CloseInfo::Kind::Reset && !endsInToken) broken("a reset without the token");
    if (endsInToken && !cl->Closing()) broken("the token's reset was missed");
  }
}

void paths(View in) {
  Time now = Time{} + std::chrono::hours(1);
  std::unique_ptr<Connection> cl, sv;
  if (!handshake(cl, sv, now)) broken("in-memory handshake failed");
  uint8_t buf[1500];
  size_t off = 0;
  uint64_t path = 0;
  while (off < in.size()) {
    // Bit 0 of the byte before each frame picks the side that receives it.
    bool toServer = in[off] & 1;
    path = in[off] >> 1 & 3;
    ++off;
    ConnError err;
    auto f = ParseFrame(in, off, err);
    if (!f) return;
    if (!std::holds_alternative<PathChallengeFrame>(*f) && !std::holds_alternative<PathResponseFrame>(*f) &&
        !std::holds_alternative<NewConnectionIDFrame>(*f) && !std::holds_alternative<RetireConnectionIDFrame>(*f))
      continue;
    Bytes one;
    AppendFrame(one, *f);
    Connection& c = toServer ? *sv : *cl;
    now += std::chrono::milliseconds(2);
    c.ReceiveAppFrames(one, now);
    // A few sends let the answers to the frame go out, and the cap of eight keeps the work per
    // frame small.
    for (int i = 0; i < 8; ++i) {
      uint64_t to = 0;
      if (c.Send(buf, now, &to) == 0) break;
    }
    if (c.NextTimeout() != Time{} && c.NextTimeout() <= now) c.OnTimeout(now);
    (void)path;
  }
}

void storedParams(View in) {
  auto sessions = std::make_shared<SessionStore>();
  auto ticket = std::make_shared<tls::SessionTicket>();
  ticket->suite = 0x1301;
  ticket->psk = std::string(32, 'k');
  ticket->ticket = "opaque";
  ticket->maxEarlyData = 0xffffffff;
  ticket->lifetime = 3600;
  // The ticket is made to suit this dial: just received, with the same protocol and server name.
  // Only the stored transport parameters come from the input.
  ticket->received = std::chrono::system_clock::now();
  ticket->alpn = "h3";
  ticket->serverName = "localhost";
  sessions->Put("localhost", {ticket, Bytes(in.begin(), in.end())});
  Config cfg;
  cfg.sessions = sessions;
  cfg.early = true;
  auto trust = std::make_shared<ca::TLSConfig>();
  trust->InsecureSkipVerify = true;
  ClientTLS t;
  t.config = trust;
  t.serverName = "localhost";
  t.alpn = {"h3"};
  Time now = Time{} + std::chrono::hours(1);
  auto c = Connection::Client(cfg, t, now);
  // Refusing the stored parameters is a valid outcome. No server exists here, so only the client's
  // early sending is exercised.
  if (!c) return;
  // Whatever the remembered limits, early streams stay within them.
  for (int i = 0; i < 4; ++i) {
    auto id = (*c)->OpenStream(true);
    if (!id) break;
    (*c)->StreamWrite(*id, Bytes(3000, 0x33));
  }
  uint8_t buf[1500];
  for (int i = 0; i < 16; ++i)
    if ((*c)->Send(buf, now) == 0) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  View rest(data + 1, size - 1);
  // The remainder maps every first byte to a path, so 23 runs path 3.
  switch (data[0] % 10) {
    case 0: frames(rest); break;
    case 1: params(rest); break;
    case 2: packets(rest); break;
    case 3: server(rest); break;
    case 4: acks(rest, false); break;
    case 5: tokens(rest); break;
    case 6: resets(rest); break;
    case 7: paths(rest); break;
    case 8: storedParams(rest); break;
    case 9: acks(rest, true); break;
  }
  return 0;
}
