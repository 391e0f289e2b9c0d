/*
 * Runs the client side of ShadowTLS and holds the data connection that both sides use afterwards.
 * ClientHandshake drives a real TLS session record by record through a node that relays it to a
 * handshake server, and in version 3 checks and undoes the tag and mask put on that server's
 * records. Once the session is done, the connection is handed on bare for version 1, or wrapped in
 * a DataConn that sends payload as application-data records. The HMAC states gathered during the
 * handshake go into that DataConn, so both ends must have hashed the same bytes in the same order.
 */
#include <openssl/crypto.h>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/wire.h"
#include "korvel/transport/shadowtls/record.h"

namespace korvel::shadowtls {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

bool sameTag(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A hello of no browser: what a plain client offers. maxTLS12 leaves TLS 1.3 out.
Result<tls::ClientHello> plainHello(const std::string& serverName, const std::vector<std::string>& alpn,
                                    bool maxTLS12) {
  namespace ext = tls::ext;
  tls::ClientHello h;
  h.random = tls::RandomBytes(32);
  h.sessionId = tls::RandomBytes(32);
  if (!maxTLS12) h.cipherSuites = {0x1301, 0x1302, 0x1303};
  for (uint16_t s : {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8}) h.cipherSuites.push_back(s);
  bool ip = serverName.find(':') != std::string::npos ||
            serverName.find_first_not_of("0123456789.") == std::string::npos;
  if (!serverName.empty() && !ip) h.extensions.push_back({ext::kServerName, tls::ServerNameData(serverName)});
  h.extensions.push_back({ext::kStatusRequest, std::string("\x01\x00\x00\x00\x00", 5)});
  h.extensions.push_back({ext::kSupportedGroups, tls::U16List({0x001d, 0x0017, 0x0018}, 2)});
  h.extensions.push_back({ext::kECPointFormats, std::string("\x01\x00", 2)});
  h.extensions.push_back(
      {ext::kSignatureAlgorithms, tls::U16List({0x0804, 0x0403, 0x0805, 0x0503, 0x0806, 0x0603, 0x0401, 0x0501, 0x0601}, 2)});
  if (!alpn.empty()) h.extensions.push_back({ext::kALPN, tls::ALPNData(alpn)});
  h.extensions.push_back({ext::kEMS, {}});
  h.extensions.push_back({ext::kRenegotiationInfo, std::string(1, '\0')});
  if (!maxTLS12) {
    h.extensions.push_back({ext::kSupportedVersions, tls::U16List({0x0304, 0x0303}, 1)});
    auto k = tls::KeyShare::Generate(0x001d);
    if (!k) return Fail(k.error());
    h.extensions.push_back({ext::kKeyShare, tls::KeyShareData({{0x001d, (*k)->Public()}})});
    h.keyShares[0x001d] = std::shared_ptr<tls::KeyShare>(std::move(*k));
    h.extensions.push_back({ext::kPSKModes, std::string("\x01\x01", 2)});
  }
  return h;
}

// Sends what the session queued.
net::Task<Error> flush(net::Conn& c, tls::ClientSession& s) {
  std::string out = s.TakeOutput();
  if (out.empty()) co_return Error();
  co_return co_await WriteString(c, out);
}

// Inside the real session: a request a browser could have sent, then the server's answer until it ends.
net::Task<void> fakeRequest(net::Conn& c, tls::ClientSession& s) {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string r = tls::RandomBytes(64);
  // Gives 16 to 63 characters, so the highest index read below is r[63], the last of the 64 random
  // bytes.
  size_t n = 16 + static_cast<uint8_t>(r[0]) % 48;
  std::string cookie;
  for (size_t i = 0; i < n; ++i) cookie += kAlnum[static_cast<uint8_t>(r[i + 1]) % 62];
  std::string req = "GET / HTTP/1.1\r\nHost: " + s.ConnState().ServerName +
                    "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/120.0.0.0 Safari/537.36\r\nAccept: */*\r\nCookie: sessionid=" +
                    cookie + "\r\n\r\n";
  if (s.Write(req)) co_return;
  if (co_await flush(c, s)) co_return;
  for (;;) {
    auto rec = co_await ReadRecord(c);
    if (!rec || s.Feed(*rec) || s.PeerClosed()) co_return;
    (void)s.TakeAppData();
  }
}

}  // namespace

net::Task<Result<std::string>> ReadRecord(net::Conn& c) {
  std::string r(5, '\0');
  if (auto e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(r.data(), 5)))) co_return Fail(e);
  size_t len = (static_cast<uint8_t>(r[3]) << 8) | static_cast<uint8_t>(r[4]);
  if (len > kMaxPayload + 2048) co_return Fail(Error("shadowtls: record too large"));
  r.resize(5 + len);
  if (len > 0)
    if (auto e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(r.data() + 5, len)))) co_return Fail(e);
  co_return r;
}

std::string Header(char type, size_t len) {
  std::string h{type, 0x03, 0x03};
  // The length is big-endian, as TLS has it: 300 becomes 0x01 0x2c.
  h += static_cast<char>(len >> 8);
  h += static_cast<char>(len & 0xff);
  return h;
}

net::Task<Error> WriteString(net::Conn& c, const std::string& s) { co_return co_await net::WriteFull(c, bytes(s)); }

DataConn::DataConn(net::ConnPtr c, std::optional<Tags> tags, std::string prefix, std::string firstData)
    : c_(std::move(c)), tags_(std::move(tags)), prefix_(std::move(prefix)), pending_(std::move(firstData)) {}

net::Task<Result<size_t>> DataConn::Read(std::span<std::byte> buf) {
  while (pending_.empty()) {
    auto rec = co_await ReadRecord(*c_);
    if (!rec) co_return Fail(rec.error());
    std::string& r = *rec;
    if (r[0] == kAlert) co_return Fail(ErrEOF());
    if (session_) {
      // Records the real session still opens are the handshake server's (tickets); the first it cannot is ours.
      if (!session_->Feed(r)) {
        (void)session_->TakeAppData();
        continue;
      }
      session_.reset();
    }
    if (r[0] != kAppData || r[1] != 0x03 || r[2] != 0x03) co_return Fail(Error("shadowtls: unexpected record"));
    if (!tags_) {
      pending_ = r.substr(5);
      continue;
    }
    if (r.size() < 9) co_return Fail(Error("shadowtls: record too short"));
    std::string_view tag = std::string_view(r).substr(5, 4), data = std::string_view(r).substr(9);
    // Each check runs on a copy, so a record that does not match leaves the running state as it
    // was and can still be tried against the residue chain.
    wire::Hmac next = tags_->in;
    next.Update(data);
    if (sameTag(next.Tag(4), tag)) {
      // The sender folds its tag into the chain after the data, so the reader must do the same or
      // the next tag would fail. The first match also ends the residue: from here on a record of
      // the handshake server is refused.
      next.Update(tag);
      tags_->in = std::move(next);
      tags_->residue.reset();
      pending_ = std::string(data);
      continue;
    }
    if (tags_->residue) {
      wire::Hmac res = *tags_->residue;
      // Unlike the data chain, this one takes in the data but not the tag, just as the server's
      // relay computes it.
      res.Update(data);
      if (sameTag(res.Tag(4), tag)) {
        tags_->residue = std::move(res);
        continue;
      }
    }
    co_return Fail(Error("shadowtls: bad record tag"));
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.erase(0, n);
  co_return n;
}

net::Task<Result<size_t>> DataConn::Write(std::span<const std::byte> buf) {
  std::string_view in(reinterpret_cast<const char*>(buf.data()), buf.size());
  // Worked out once, before the prefix is used up, so each piece is cut to the same limit. With an
  // 8-byte prefix and no tags it is 16376, and 40000 bytes become pieces of 16376, 16376 and 7248.
  const size_t room = kMaxPayload - (tags_ ? 4 : 0) - prefix_.size();
  std::string out;
  // The second condition lets an empty first write still send the prefix in a record of its own;
  // the break on n == 0 then ends the loop.
  for (size_t at = 0; at < in.size() || (at == 0 && !prefix_.empty());) {
    size_t n = std::min(room, in.size() - at);
    std::string_view piece = in.substr(at, n);
    std::string payload = std::exchange(prefix_, {});
    if (tags_) {
      tags_->out.Update(piece);
      std::string tag = tags_->out.Tag(4);
      tags_->out.Update(tag);
      payload += tag;
    }
    payload += piece;
    out += Header(kAppData, payload.size());
    out += payload;
    at += n;
    if (n == 0) break;
  }
  if (auto e = co_await WriteString(*c_, out)) co_return Fail(e);
  co_return buf.size();
}

net::Task<Result<net::ConnPtr>> ClientHandshake(net::ConnPtr conn, int version, std::string password, bool strict,
                                                SessionFactory factory) {
  auto made = factory();
  if (!made) co_return Fail(made.error());
  std::unique_ptr<tls::ClientSession> s = std::move(*made);
  // Marked before Start, so that the hello that is sent carries the proof of the password that the
  // server checks.
  if (version == 3) wire::MarkSessionID(s->Hello(), password);
  if (auto e = s->Start()) co_return Fail(e);
  wire::Hmac v2(password);
  std::optional<wire::Hmac> sr, src, srs;
  std::string keyXor;
  bool tls13 = false, authed = false, first = true;
  for (;;) {
    // Flushing before the test for completion gets the client's last handshake records out before
    // the loop ends.
    if (auto e = co_await flush(*conn, *s)) co_return Fail(e);
    if (s->HandshakeDone()) break;
    auto rec = co_await ReadRecord(*conn);
    if (!rec) co_return Fail(rec.error());
    std::string r = std::move(*rec);
    // Version 2 hashes each record from the server whole, header included, as the server's relay
    // hashes the bytes it sends. The 8-byte result becomes the prefix of the first data record.
    if (version == 2) v2.Update(r);
    if (version == 3 && first) {
      std::string random;
      // Three chains start from the password and the server random: one without a suffix for the
      // handshake server's records, one with C for what the client sends and one with S for what
      // it receives. Only the first record is tried, as the ServerHello opens the server's flight.
      if (wire::ParseServerHello(r, random, tls13)) {
        sr.emplace(password);
        sr->Update(random);
        src = sr;
        src->Update("C");
        srs = sr;
        srs->Update("S");
        keyXor = wire::KeyXor(password, random);
      }
    }
    first = false;
    if (version == 3 && sr && r[0] == kAppData && r.size() >= 9) {
      // The node tagged and masked the handshake server's record: restore it for the session.
      wire::Hmac next = *sr;
      // Behind the 5-byte header come 4 tag bytes and the masked data. A payload of 104 bytes is
      // thus restored to 100, and the header is rebuilt because TLS 1.3 authenticates the record
      // length along with the data.
      std::string_view rest = std::string_view(r).substr(9);
      next.Update(rest);
      if (sameTag(next.Tag(4), std::string_view(r).substr(5, 4))) {
        *sr = std::move(next);
        authed = true;
        std::string plain(rest);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= keyXor[i % keyXor.size()];
        r = Header(kAppData, plain.size()) + plain;
      }
    }
    if (auto e = s->Feed(r)) {
      (void)co_await flush(*conn, *s);
      co_return Fail(e);
    }
  }
  if (version == 1) co_return conn;
  if (version == 2) {
    auto dc = std::make_shared<DataConn>(conn, std::nullopt, v2.Tag(8), std::string());
    dc->SetSession(std::move(s));
    co_return dc;
  }
  // A TLS 1.2 handshake server sends no application data before the client's: nothing can prove the node then,
  // which only the lax mode accepts.
  if (!sr || (tls13 && !authed) || (!tls13 && strict)) {
    co_await fakeRequest(*conn, *s);
    conn->Close();
    co_return Fail(Error(tls13 || !sr ? "shadowtls: the server could not be authenticated"
                                      : "shadowtls: the handshake server did not negotiate TLS 1.3"));
  }
  // The order is in, out, residue: the client reads the S chain and writes the C chain, the
  // reverse of the server, and sr goes on from the last handshake record it verified.
  DataConn::Tags tags{*srs, *src, *sr};
  co_return std::make_shared<DataConn>(conn, std::move(tags), std::string(), std::string());
}

Result<std::unique_ptr<tls::ClientSession>> MakeSession(const ShadowTLSOption& option, ca::TLSConfigPtr cfg) {
  tls::ClientSession::Options o;
  o.config = cfg;
  o.serverName = option.Host;
  Result<tls::ClientHello> h = Fail(Error());
  auto [id, known] = tls::GetFingerprint(option.ClientFingerprint);
  if (option.Version == 1 || !known) {
    // Version 1 is a TLS 1.2 exchange of a plain client, whatever fingerprint is named.
    h = plainHello(option.Host, option.ALPN, option.Version == 1);
  } else {
    h = tls::BuildHello(id, {option.Host, option.ALPN, {}});
    if (h) {
      if (option.ALPN.size() == 1 && option.ALPN[0] == "http/1.1") h->SetALPN({"http/1.1"});
      if (option.Version == 2) h->RemoveGroup(tls::kX25519MLKEM768);
    }
  }
  if (!h) return Fail(h.error());
  return std::make_unique<tls::ClientSession>(std::move(o), std::move(*h));
}

net::Task<Result<net::ConnPtr>> NewShadowTLS(ContextPtr, net::ConnPtr conn, const ShadowTLSOption& option) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->NextProtos = option.ALPN;
  cfg->InsecureSkipVerify = option.SkipCertVerify;
  cfg->ServerName = option.Host;
  auto done = ca::GetTLSConfig({cfg, option.Fingerprint, false, option.Certificate, option.PrivateKey});
  if (!done) co_return Fail(done.error());
  auto tlsCfg = *done;
  ShadowTLSOption opt = option;
  // Copies are captured, so the factory does not depend on how long the caller's option lives.
  SessionFactory factory = [opt, tlsCfg] { return MakeSession(opt, tlsCfg); };
  co_return co_await ClientHandshake(std::move(conn), option.Version, option.Password, false, std::move(factory));
}

}  // namespace korvel::shadowtls
