/*
 * Accepts ShadowTLS clients by relaying their TLS handshake to a real handshake server and taking
 * the connection over afterwards. serve reads the first record and picks the path by version;
 * non-TLS input and unproven version 3 clients are simply relayed. During a handshake a spawned
 * task carries the server-to-client bytes while the main coroutine reads the client, and the two
 * meet in a shared Downstream. For versions 2 and 3 the order at the switch matters: set switched,
 * close the target, wait on done, and only then hand the client on.
 */
#include <openssl/crypto.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/relay.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/transport/shadowtls/record.h"

namespace korvel::shadowtls {
namespace {

struct Key {
  std::string name, password;
};

// A position in this list stands for the user in all that follows: macs and each entry of recent
// keep the same order. The lone password comes first and has an empty name.
std::vector<Key> keysOf(const ServerConfig& cfg) {
  std::vector<Key> k;
  if (!cfg.Password.empty()) k.push_back({"", cfg.Password});
  for (const auto& u : cfg.Users) k.push_back({u.Name, u.Password});
  return k;
}

std::string withPort(const std::string& name) { return name + ":443"; }

// The handshake server for the client's name; authed tells whether the client has proven a password so far.
std::string targetFor(const ServerConfig& cfg, const std::string& sni, bool authed) {
  // An entry for the name wins over the wildcard, which sends example.com to example.com:443;
  // everything else, and all of version 1, goes to the fixed server.
  if (cfg.Version > 1 && !sni.empty()) {
    if (auto it = cfg.HandshakeForName.find(sni); it != cfg.HandshakeForName.end()) return it->second;
    if (cfg.Wildcard == WildcardSNI::All || (cfg.Wildcard == WildcardSNI::Authed && authed)) return withPort(sni);
  }
  return cfg.Handshake;
}

// The prober's view: the handshake server, byte for byte, from what was read so far on.
net::Task<Result<Accepted>> plainRelay(net::ConnPtr client, net::ConnPtr target, std::string toTarget) {
  // The caller's handshake time-out is for the wrapper, not for the real site's session.
  client->SetReadDeadline(net::Deadline{});
  if (!toTarget.empty())
    if (auto e = co_await WriteString(*target, toTarget)) {
      client->Close();
      target->Close();
      co_return Fail(e);
    }
  co_await net::Relay(client, target);
  co_return Fail(Error("shadowtls: not authenticated, relayed to the handshake server"));
}

// The server-to-client half of the handshake phase, running until the target is closed.
struct Downstream {
  std::mutex mu;
  Chan<int> done{1};
  // Set before the switch closes the target: any other end of the target ends the client too.
  std::atomic<bool> switched{false};
  // Version 2: every byte sent to the client, per password, with the last values taken.
  std::vector<wire::Hmac> macs;
  std::deque<std::vector<std::string>> recent;
};

net::Task<void> relayV2(std::shared_ptr<Downstream> d, net::ConnPtr target, net::ConnPtr client) {
  std::vector<std::byte> buf(8192);
  for (;;) {
    auto n = co_await target->Read(buf);
    if (!n) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    if (co_await net::WriteFull(*client, std::span(buf.data(), *n))) break;
    std::lock_guard lk(d->mu);
    std::vector<std::string> tags;
    for (auto& m : d->macs) {
      m.Update(chunk);
      tags.push_back(m.Tag(8));
    }
    // The client hashes only what it has read by the end of its handshake, so its value can lag
    // behind the running one; the last 10 states are kept to match it.
    d->recent.push_back(std::move(tags));
    if (d->recent.size() > 10) d->recent.pop_front();
  }
  // Closing the client wakes the main loop out of its read when the target ended by itself; after
  // a switch the client is in use and must stay open.
  if (!d->switched) client->Close();
  d->done.TrySend(0);
}

net::Task<void> relayV3(std::shared_ptr<Downstream> d, net::ConnPtr target, net::ConnPtr client,
                        std::shared_ptr<wire::Hmac> sr, std::string keyXor) {
  for (;;) {
    auto rec = co_await ReadRecord(*target);
    if (!rec) break;
    std::string r = std::move(*rec);
    if (r[0] == kAppData) {
      std::string x = r.substr(5);
      for (size_t i = 0; i < x.size(); ++i) x[i] ^= keyXor[i % keyXor.size()];
      // The data is masked first and the tag taken over the masked bytes, so the client can check
      // before unmasking. The chain leaves the tag out, and 100 bytes of payload go out as 104.
      sr->Update(x);
      r = Header(kAppData, x.size() + 4) + sr->Tag(4) + x;
    }
    if (co_await WriteString(*client, r)) break;
  }
  if (!d->switched) client->Close();
  d->done.TrySend(0);
}

bool handshakeVersion(std::string_view r) { return r[1] == 0x03 && r[2] >= 0x01 && r[2] <= 0x03; }

net::Task<Result<Accepted>> serveV1(ContextPtr ctx, net::ConnPtr client, const ServerConfig& cfg, std::string hello) {
  auto target = co_await cfg.Dial(ctx, cfg.Handshake);
  if (!target) co_return Fail(target.error());
  net::ConnPtr t = *target;
  if (auto e = co_await WriteString(*t, hello)) {
    t->Close();
    co_return Fail(e);
  }
  // A direction has finished once it carried a ChangeCipherSpec and one more record.
  auto down = std::make_shared<Downstream>();
  auto downErr = std::make_shared<bool>(true);
  // The lambda captures nothing and takes everything as parameters, because a coroutine copies its
  // parameters into its frame, whereas captures would die with the temporary lambda.
  runtime::Spawn([](std::shared_ptr<Downstream> d, net::ConnPtr t, net::ConnPtr c,
                    std::shared_ptr<bool> bad) -> net::Task<void> {
    bool ccs = false;
    for (;;) {
      auto rec = co_await ReadRecord(*t);
      if (!rec || (*rec)[0] == kAppData || (*rec)[0] == kAlert) break;
      if (co_await WriteString(*c, *rec)) break;
      if (ccs) {
        *bad = false;
        break;
      }
      ccs = (*rec)[0] == kCCS;
    }
    d->done.TrySend(0);
  }(down, t, client, downErr));
  bool ccs = false, finished = false;
  while (!finished) {
    auto rec = co_await ReadRecord(*client);
    if (!rec || ((*rec)[0] != kHandshake && (*rec)[0] != kCCS)) break;
    if (co_await WriteString(*t, *rec)) break;
    // The order counts: finished looks at the record before this one. After a ChangeCipherSpec ccs
    // is true, and the next record, the Finished message, sets finished.
    finished = ccs;
    ccs = (*rec)[0] == kCCS;
  }
  co_await down->done.Recv();
  t->Close();
  if (!finished || *downErr) {
    client->Close();
    co_return Fail(Error("shadowtls: the handshake did not complete"));
  }
  // The bare client goes back. ReadRecord takes exactly one record at a time, so bytes the client
  // sent after its Finished are still unread on the connection.
  co_return Accepted{client, ""};
}

net::Task<Result<Accepted>> serveV2(ContextPtr ctx, net::ConnPtr client, const ServerConfig& cfg, std::string hello) {
  auto keys = keysOf(cfg);
  auto target = co_await cfg.Dial(ctx, targetFor(cfg, wire::ServerNameOf(hello), false));
  if (!target) co_return Fail(target.error());
  net::ConnPtr t = *target;
  if (auto e = co_await WriteString(*t, hello)) {
    t->Close();
    co_return Fail(e);
  }
  auto down = std::make_shared<Downstream>();
  for (const auto& k : keys) down->macs.emplace_back(k.password);
  runtime::Spawn(relayV2(down, t, client));
  bool seenHS = true, seenCCS = false;
  int failures = 0;
  for (;;) {
    auto rec = co_await ReadRecord(*client);
    if (!rec) {
      t->Close();
      client->Close();
      co_return Fail(rec.error());
    }
    std::string& r = *rec;
    if (r[0] == kCCS) seenCCS = true;
    if (r[0] == kAppData && seenHS && seenCCS && r.size() >= 13) {
      std::string_view got = std::string_view(r).substr(5, 8);
      int match = -1;
      {
        std::lock_guard lk(down->mu);
        for (size_t i = 0; i < keys.size() && match < 0; ++i) {
          if (CRYPTO_memcmp(down->macs[i].Tag(8).data(), got.data(), 8) == 0) match = static_cast<int>(i);
          for (const auto& tags : down->recent)
            if (match < 0 && CRYPTO_memcmp(tags[i].data(), got.data(), 8) == 0) match = static_cast<int>(i);
        }
      }
      if (match >= 0) {
        // relayV2 tests the flag when its read fails, so it is set before the close; waiting on
        // done then makes sure that no handshake bytes are written to the client in between the
        // DataConn's records.
        down->switched = true;
        t->Close();
        co_await down->done.Recv();
        auto dc = std::make_shared<DataConn>(client, std::nullopt, std::string(), r.substr(13));
        co_return Accepted{dc, keys[match].name};
      }
      // A few mismatches are normal: in TLS 1.3 the honest client's Finished also travels as
      // application data. The first three are passed on to the target; the fourth gives up the
      // search.
      if (++failures > 3) {
        // Proven a prober: the handshake server's session goes on, unwatched. The relay task still copies
        // downstream; this side copies upstream until the client ends.
        if (auto e = co_await WriteString(*t, r)) break;
        (void)co_await net::Copy(t, client);
        break;
      }
    }
    if (co_await WriteString(*t, r)) break;
  }
  t->Close();
  client->Close();
  co_await down->done.Recv();
  co_return Fail(Error("shadowtls: not authenticated, relayed to the handshake server"));
}

net::Task<Result<Accepted>> serveV3(ContextPtr ctx, net::ConnPtr client, const ServerConfig& cfg, std::string hello) {
  auto keys = keysOf(cfg);
  int match = -1;
  // In version 3 the hello alone proves the password, so the target can be chosen with the outcome
  // already known.
  for (size_t i = 0; i < keys.size() && match < 0; ++i)
    if (wire::CheckClientHello(hello, keys[i].password)) match = static_cast<int>(i);
  auto target = co_await cfg.Dial(ctx, targetFor(cfg, wire::ServerNameOf(hello), match >= 0));
  if (!target) {
    client->Close();
    co_return Fail(target.error());
  }
  net::ConnPtr t = *target;
  if (match < 0) co_return co_await plainRelay(client, t, hello);
  const std::string& password = keys[match].password;
  if (auto e = co_await WriteString(*t, hello)) {
    t->Close();
    client->Close();
    co_return Fail(e);
  }
  auto sh = co_await ReadRecord(*t);
  if (!sh) {
    t->Close();
    client->Close();
    co_return Fail(sh.error());
  }
  std::string random;
  bool tls13 = false;
  bool parsed = wire::ParseServerHello(*sh, random, tls13);
  if (auto e = co_await WriteString(*client, *sh)) {
    t->Close();
    client->Close();
    co_return Fail(e);
  }
  // Both hellos have already been passed on, so nothing is left to send ahead of the relay.
  if (!parsed || (cfg.StrictMode && !tls13)) co_return co_await plainRelay(client, t, std::string());
  auto sr = std::make_shared<wire::Hmac>(password);
  sr->Update(random);
  wire::Hmac src(password), srs(password);
  src.Update(random + "C");
  srs.Update(random + "S");
  auto down = std::make_shared<Downstream>();
  runtime::Spawn(relayV3(down, t, client, sr, wire::KeyXor(password, random)));
  for (;;) {
    auto rec = co_await ReadRecord(*client);
    if (!rec) break;
    std::string& r = *rec;
    if (r[0] == kAppData && r.size() >= 9) {
      std::string_view tag = std::string_view(r).substr(5, 4), rest = std::string_view(r).substr(9);
      // A copy is tested so that the client's genuine TLS records, which fail the check and go to
      // the target, leave src unchanged. On a match the tag is folded in, as DataConn::Write did
      // on the client.
      wire::Hmac next = src;
      next.Update(rest);
      if (CRYPTO_memcmp(next.Tag(4).data(), tag.data(), 4) == 0) {
        next.Update(tag);
        down->switched = true;
        t->Close();
        co_await down->done.Recv();
        // The server reads the C chain and writes the S chain. It needs no residue chain, since
        // the client's TLS records ended before the switch.
        DataConn::Tags tags{std::move(next), std::move(srs), std::nullopt};
        auto dc = std::make_shared<DataConn>(client, std::move(tags), std::string(), std::string(rest));
        co_return Accepted{dc, keys[match].name};
      }
    }
    if (co_await WriteString(*t, r)) break;
  }
  t->Close();
  client->Close();
  co_await down->done.Recv();
  co_return Fail(Error("shadowtls: the client never switched"));
}

net::Task<Result<Accepted>> serve(ContextPtr ctx, net::ConnPtr conn, const ServerConfig& cfg) {
  auto hello = co_await ReadRecord(*conn);
  if (!hello) {
    conn->Close();
    co_return Fail(hello.error());
  }
  std::string h = std::move(*hello);
  if (h[0] != kHandshake || !handshakeVersion(h)) {
    // Not TLS at all: the handshake server answers it as it would.
    auto t = co_await cfg.Dial(ctx, cfg.Handshake);
    if (!t) {
      conn->Close();
      co_return Fail(t.error());
    }
    co_return co_await plainRelay(conn, *t, h);
  }
  if (cfg.Version == 1) co_return co_await serveV1(ctx, conn, cfg, std::move(h));
  if (cfg.Version == 2) co_return co_await serveV2(ctx, conn, cfg, std::move(h));
  co_return co_await serveV3(ctx, conn, cfg, std::move(h));
}

}  // namespace

Error CheckServerConfig(const ServerConfig& cfg) {
  // serve treats each version other than 1 and 2 as 3, so the range has to be checked here first.
  if (cfg.Version < 1 || cfg.Version > 3) return Errorf("unknown shadowtls protocol version: %d", cfg.Version);
  if (cfg.Handshake.empty()) return Error("shadowtls: missing handshake server");
  if (!cfg.Dial) return Error("shadowtls: missing handshake dialer");
  return {};
}

net::Task<Result<Accepted>> ServerHandshake(ContextPtr ctx, net::ConnPtr conn, const ServerConfig& cfg) {
  auto a = co_await serve(std::move(ctx), conn, cfg);
  // Covers the paths in serve that fail without closing the client, such as a failed dial in
  // version 2.
  if (!a) conn->Close();
  co_return a;
}

}  // namespace korvel::shadowtls
