// A simulated path between one client and one server connection: datagrams take a fixed one-way delay, a
// filter may drop them, and time only moves when both sides wait (the fake clock). With a bandwidth set, each
// direction is a bottleneck: datagrams queue behind each other, a full queue drops at its tail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "korvel/component/ca/ca.h"
#include "korvel/transport/quic/connection.h"
#include "tests/korvel/component/tls/openssl_peer.h"

namespace korvel::quic::testlink {

// One certificate for "localhost" shared by the tests of a run.
inline const tls::testing::Cert& cert() {
  static auto c = tls::testing::SelfSigned("EC");
  return *c;
}

inline ca::KeyPairPtr PairOf(const tls::testing::Cert& c) {
  auto kp = ca::X509KeyPair(c.CertPEM(), c.KeyPEM());
  EXPECT_TRUE(kp);
  return *kp;
}

inline ca::TLSConfigPtr Trusting(const tls::testing::Cert& c) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  EXPECT_FALSE(cfg->RootCAs->AddDER(c.DER()));
  cfg->ServerName = "localhost";
  return cfg;
}

struct Link {
  struct InFlight {
    Time at;
    bool toServer;
    Bytes data;
    ECN ecn = ECN::NotECT;
  };
  Time now = Time{} + std::chrono::hours(1);
  Duration delay = std::chrono::milliseconds(10);
  std::unique_ptr<Connection> client, server;
  Config serverCfg;
  tls::ServerOptions serverTLS;
  std::deque<InFlight> wire;
  // Returns true to drop: direction, the datagram's index in its direction, its bytes.
  std::function<bool(bool toServer, size_t index, const Bytes&)> drop;
  // Changes a datagram on the way (after drop let it through).
  std::function<void(bool toServer, Bytes&)> alter;
  // The codepoint a datagram arrives with, given the one it was sent with (unset: unchanged).
  std::function<ECN(bool toServer, ECN sent)> ecnPath;
  // What the server endpoint hands its connection.
  ServerStart serverStart;
  size_t sentToServer = 0, sentToClient = 0;
  uint64_t bytesToServer = 0, bytesToClient = 0;
  // Bottleneck of each direction: bytes per second (0: none) and the queue it holds, in bytes.
  int64_t bandwidth = 0;
  int64_t queueLimit = 0;
  // When each direction's bottleneck is free again; tail drops and the largest queueing delay seen.
  Time busyUntil[2]{};
  size_t queueDrops = 0;
  Duration maxQueueDelay{};
  Duration queueDelaySum{};  // over queueDelaySamples datagrams that passed the bottleneck
  size_t queueDelaySamples = 0;

  Link(const tls::testing::Cert& cert, Config clientCfg = {}, Config serverConfig = {},
       std::vector<std::string> alpn = {"h3"}) {
    serverCfg = serverConfig;
    serverTLS.certificate = PairOf(cert);
    serverTLS.alpn = alpn;
    ClientTLS t;
    t.config = Trusting(cert);
    t.alpn = alpn;
    auto c = Connection::Client(clientCfg, t, now);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (c) client = std::move(*c);
  }

  void flush(Connection& c, bool toServer) {
    uint8_t buf[65536];
    for (int i = 0; i < 10000; ++i) {
      ECN mark = ECN::NotECT;
      size_t n = c.Send(buf, now, nullptr, &mark);
      if (n == 0) return;
      if (ecnPath) mark = ecnPath(toServer, mark);
      Bytes d(buf, buf + n);
      size_t idx = toServer ? sentToServer++ : sentToClient++;
      (toServer ? bytesToServer : bytesToClient) += n;
      if (drop && drop(toServer, idx, d)) continue;
      if (alter) alter(toServer, d);
      Time at = now + delay;
      if (bandwidth > 0) {
        Time& busy = busyUntil[toServer ? 1 : 0];
        Time start = std::max(busy, now);
        Duration queued = start - now;
        if (std::chrono::duration<double>(queued).count() * double(bandwidth) + double(n) > double(queueLimit)) {
          ++queueDrops;
          continue;
        }
        maxQueueDelay = std::max(maxQueueDelay, queued);
        queueDelaySum += queued;
        ++queueDelaySamples;
        busy = start + Duration(int64_t(double(n) * 1e9 / double(bandwidth)));
        at = busy + delay;
      }
      // Arrivals of the two directions interleave: keep the wire in arrival order.
      auto pos = std::upper_bound(wire.begin(), wire.end(), at, [](Time t, const InFlight& f) { return t < f.at; });
      wire.insert(pos, InFlight{at, toServer, std::move(d), mark});
    }
  }

  void deliver(InFlight& f) {
    if (f.toServer) {
      if (!server) {
        auto h = ParseHeader(f.data, 0);
        if (!h || h->type != PacketType::Initial) return;
        auto s = Connection::Server(serverCfg, serverTLS, *h, now, serverStart);
        ASSERT_TRUE(s) << s.error().Text();
        server = std::move(*s);
      }
      server->Receive(f.data, now, 0, f.ecn);
    } else if (client) {
      client->Receive(f.data, now, 0, f.ecn);
    }
  }

  // One event: sends, then moves time to the next arrival or timer. False when nothing is left to happen.
  bool Step(Time limit) {
    if (client) flush(*client, true);
    if (server) flush(*server, false);
    Time next{};
    auto take = [&next](Time t) {
      if (t != Time{} && (next == Time{} || t < next)) next = t;
    };
    if (!wire.empty()) take(wire.front().at);
    if (client && !client->Closed()) take(client->NextTimeout());
    if (server && !server->Closed()) take(server->NextTimeout());
    if (next == Time{} || next > limit) return false;
    if (next > now) now = next;
    while (!wire.empty() && wire.front().at <= now) {
      auto f = std::move(wire.front());
      wire.pop_front();
      deliver(f);
    }
    // Each side's next timeout is worked out once: it walks the connection's every timer.
    for (Connection* c : {client.get(), server.get()}) {
      if (!c || c->Closed()) continue;
      const Time t = c->NextTimeout();
      if (t != Time{} && t <= now) c->OnTimeout(now);
    }
    return true;
  }

  // Runs until done() holds or the virtual time limit passes; true when done() held.
  bool RunUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(30)) {
    Time end = now + limit;
    for (int i = 0; i < 2000000; ++i) {
      if (done()) return true;
      if (!Step(end)) {
        if (done()) return true;
        if (now >= end) return false;
        now = end;
        return done();
      }
    }
    return done();
  }

  bool Handshake() {
    return RunUntil([this] { return client->HandshakeConfirmed() && server && server->HandshakeComplete(); });
  }
};

}  // namespace korvel::quic::testlink
