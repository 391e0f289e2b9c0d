// The edges of a connection on the fake-clock link: key updates from either side under a lowered interval, the
// integrity limit, address-validation tokens, a Retry whose tag is wrong, stateless resets.
#include <gtest/gtest.h>

#include <random>

#include "korvel/transport/quic/connection.h"
#include "korvel/transport/quic/protection.h"
#include "korvel/transport/quic/token.h"
#include "tests/korvel/transport/quic/link.h"

namespace korvel::quic {
namespace {

using testlink::cert;
using testlink::Link;
using namespace std::chrono_literals;

// The fixed seed makes the same bytes on every run, so a failure can be repeated. Each byte is the
// low 8 bits of one generator output.
Bytes edgeBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = uint8_t(r());
  return b;
}

// Sends data from `from` to `to` on a new stream of `from`; what arrived.
Bytes push(Link& l, Connection& from, Connection& to, const Bytes& data) {
  // The stream ID is the sender's; the receiver gets its own view of the stream from AcceptStream
  // once something has arrived.
  auto id = from.OpenStream(true);
  EXPECT_TRUE(id);
  size_t written = 0;
  bool finished = false, fin = false;
  Bytes got;
  uint8_t buf[65536];
  std::optional<uint64_t> peer;
  // The condition given to RunUntil does the work as well: each time the link evaluates it, it
  // writes what the sender will take, reads what the receiver has, and then says whether to stop.
  l.RunUntil(
      [&] {
        // A write may take only part of the data, so `written` marks where the next round resumes.
        if (written < data.size()) {
          auto n = from.StreamWrite(*id, View(data).subspan(written));
          if (n) written += *n;
        }
        // StreamFinish returns an error value, so its negation means success. A failed finish
        // leaves `finished` false and is tried again next round.
        if (written == data.size() && !finished) finished = !from.StreamFinish(*id);
        if (!peer) peer = to.AcceptStream(true);
        // Drains what is ready. The fin flag is looked at before the zero-length check, since the
        // end of the stream can come in a read that carries no bytes; the other order would miss
        // it.
        while (peer) {
          auto r = to.StreamRead(*peer, buf);
          if (!r) break;
          got.insert(got.end(), buf, buf + r->n);
          if (r->fin) fin = true;
          if (r->n == 0) break;
        }
        // A closed connection on either side stops the run too, so the caller gets the partial
        // data to compare and needn't sit through the full 120 seconds of link time.
        return fin || from.Closed() || to.Closed();
      },
      120s);
  return got;
}

TEST(QuicKeyUpdate, EitherSideUpdatesUnderALoweredIntervalAndDataStaysIntact) {
  // An interval of 0 means the test lowers nothing for that side, and it is then expected to start
  // no update itself, only to follow the peer's.
  struct Case {
    const char* name;
    uint64_t clientInterval, serverInterval;
    bool clientUploads;
  } cases[] = {
      {"client every 1000 packets", 1000, 0, true},
      {"server every 1000 packets", 0, 1000, false},
      // Each update, whoever starts it, gives fresh keys: the counts start again on both sides.
      {"both every 700", 700, 700, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config cc, sc;
    cc.keyUpdateInterval = k.clientInterval;
    sc.keyUpdateInterval = k.serverInterval;
    Link l(cert(), cc, sc);
    // Some reordering, so that packets of the old phase arrive after the first of the new.
    l.drop = [](bool, size_t i, const Bytes&) { return i % 97 == 50; };
    // The drop rule is set before the handshake and picks indices 50, 147, 244 and so on, about
    // one datagram in 97. Retransmission has to fill these gaps for the data to compare equal.
    ASSERT_TRUE(l.Handshake());
    // The size has to carry the sender past its interval several times. At roughly 1200 bytes a
    // packet, 5 MiB needs about 4,370 packets, which passes an interval of 1000 four times, enough
    // for the three updates demanded below.
    Bytes data = edgeBytes(5 * 1024 * 1024, 3);
    Connection& from = k.clientUploads ? *l.client : *l.server;
    Connection& to = k.clientUploads ? *l.server : *l.client;
    Bytes got = push(l, from, to, data);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    EXPECT_FALSE(l.client->Closing());
    auto cs = l.client->GetStats(), ss = l.server->GetStats();
    // The sum is tested because with both intervals set either side may be the one that starts an
    // update.
    EXPECT_GE(cs.keyUpdatesStarted + ss.keyUpdatesStarted, 3u);
    if (!k.clientInterval) {
      EXPECT_EQ(cs.keyUpdatesStarted, 0u);
    }
    if (!k.serverInterval) {
      EXPECT_EQ(ss.keyUpdatesStarted, 0u);
    }
    // Both sides went through the same phases; nothing failed to open on the way.
    l.RunUntil([] { return false; }, 1s);
    EXPECT_EQ(cs.keyUpdates, ss.keyUpdates);
    EXPECT_EQ(cs.openFailures + ss.openFailures, 0u);
  }
}

TEST(QuicKeyUpdate, ForgedPacketsPastTheIntegrityLimitCloseWithAeadLimitReached) {
  Config sc;
  // A limit of 5 lets a handful of bad packets reach the close; it is set on the server alone, the
  // side that receives the forgeries.
  sc.integrityLimit = 5;
  Link l(cert(), {}, sc);
  ASSERT_TRUE(l.Handshake());
  int forged = 0;
  // Every 1-RTT datagram to the server gets a flipped tag bit from now on.
  l.alter = [&forged](bool toServer, Bytes& d) {
    // A set top bit in the first byte marks a long header. Those packets pass untouched, as does
    // everything sent towards the client.
    if (!toServer || (d[0] & 0x80)) return;
    // The AEAD tag sits at the end of the packet, so the header still parses and the failure shows
    // up at decryption, which is what the limit counts.
    d.back() ^= 1;
    ++forged;
  };
  auto id = l.client->OpenStream(true);
  ASSERT_TRUE(id);
  // One write may not yield five packets, so each round adds 100 fresh bytes and runs the link for
  // up to 2 seconds, in which resent packets are spoiled as well.
  for (int i = 0; i < 10 && !l.server->Closing(); ++i) {
    Bytes b = edgeBytes(100, uint32_t(i));
    l.client->StreamWrite(*id, b);
    l.RunUntil([&] { return l.server->Closing(); }, 2s);
  }
  ASSERT_TRUE(l.server->Closing());
  // Exactly 5: the failure that reaches the limit closes the connection, and nothing after it is
  // counted.
  EXPECT_EQ(l.server->GetStats().openFailures, 5u);
  EXPECT_EQ(l.server->Close().kind, CloseInfo::Kind::Transport);
  EXPECT_EQ(l.server->Close().code, code::kAeadLimitReached);
  // Its CONNECTION_CLOSE tells the client why.
  l.alter = nullptr;
  l.RunUntil([&] { return l.client->Closing(); }, 5s);
  EXPECT_EQ(l.client->Close().code, code::kAeadLimitReached);
  // `remote` separates a close learned from the peer from one this side decided on; both ends
  // report the same code.
  EXPECT_TRUE(l.client->Close().remote);
}

TEST(QuicTokens, OpenRefusesForgedExpiredAndOtherAddressTokens) {
  EndpointKeys keys("endpoint key of the test");
  EndpointKeys other("another endpoint's key");
  auto now = std::chrono::system_clock::now();
  ConnectionID odcid(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), rscid(Bytes{9, 9, 9, 9, 9, 9, 9, 9});
  // The Retry token is sealed for the address with its port and carries both connection IDs. The
  // NEW_TOKEN below is sealed for the IP alone, so a later connection from another port can still
  // use it.
  Bytes retry = keys.SealRetry("192.0.2.1:4433", odcid, rscid, now);
  Bytes fresh = keys.SealNewToken("192.0.2.1", now);
  Bytes forged = retry;
  forged[forged.size() / 2] ^= 0x20;
  // Each case opens one token with the keys in `by`, at `later` after sealing; a negative value
  // puts the opening before the sealing. Both addr and ip are given because the token's kind
  // decides which of them must match. The pairs bracket the lifetimes: a Retry token is good at 2
  // s and refused at 11 s, a NEW_TOKEN is good at an hour and refused at 25 hours.
  struct Case {
    const char* name;
    const Bytes* token;
    const EndpointKeys* by;
    std::string addr, ip;
    Duration later;
    bool ok;
  } cases[] = {
      {"Retry token, same address", &retry, &keys, "192.0.2.1:4433", "192.0.2.1", 2s, true},
      {"Retry token, another port", &retry, &keys, "192.0.2.1:4434", "192.0.2.1", 2s, false},
      {"Retry token, expired", &retry, &keys, "192.0.2.1:4433", "192.0.2.1", 11s, false},
      {"Retry token, from the future", &retry, &keys, "192.0.2.1:4433", "192.0.2.1", -5s, false},
      {"Retry token, a flipped bit", &forged, &keys, "192.0.2.1:4433", "192.0.2.1", 1s, false},
      {"Retry token, another key", &retry, &other, "192.0.2.1:4433", "192.0.2.1", 1s, false},
      {"NEW_TOKEN, next connection from another port", &fresh, &keys, "192.0.2.1:5000", "192.0.2.1", 3600s, true},
      {"NEW_TOKEN, another IP", &fresh, &keys, "192.0.2.2:5000", "192.0.2.2", 1s, false},
      {"NEW_TOKEN, a day and more later", &fresh, &keys, "192.0.2.1:5000", "192.0.2.1", 25h, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = c.by->Open(*c.token, c.addr, c.ip, now + std::chrono::duration_cast<std::chrono::seconds>(c.later));
    EXPECT_EQ(o.has_value(), c.ok);
    // The connection IDs are compared for Retry tokens only, as SealNewToken was given none.
    if (o && o->retry) {
      EXPECT_TRUE(o->odcid == odcid);
      EXPECT_TRUE(o->retryScid == rscid);
    }
  }
  // Truncated and empty tokens open to nothing.
  for (size_t n : {size_t(0), size_t(1), size_t(20), retry.size() - 1})
    EXPECT_FALSE(keys.Open(View(retry).first(n), "192.0.2.1:4433", "192.0.2.1", now));
}

TEST(QuicTokens, ResetTokensFollowTheKeyAndResetsStaySmallerThanTheirTrigger) {
  ConnectionID cid(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(EndpointKeys("k").ResetToken(cid), EndpointKeys("k").ResetToken(cid)) << "a restart resets alike";
  EXPECT_NE(EndpointKeys("k").ResetToken(cid), EndpointKeys("j").ResetToken(cid));
  auto tok = EndpointKeys("k").ResetToken(cid);
  // A reset is at least 21 bytes long and must be shorter than the packet that triggers it, so a
  // trigger of 21 bytes gets no answer and 22 is the smallest that does. Always being shorter
  // keeps two endpoints from answering each other's resets without end.
  for (size_t n : {size_t(10), size_t(21)}) EXPECT_TRUE(BuildStatelessReset(tok, n).empty()) << n;
  for (size_t n : {size_t(22), size_t(40), size_t(1200)}) {
    Bytes r = BuildStatelessReset(tok, n);
    EXPECT_LT(r.size(), n);
    EXPECT_GE(r.size(), 21u);
    // The top two bits must be 01: long-header bit clear, fixed bit set.
    EXPECT_EQ(r[0] & 0xc0, 0x40) << "looks like a short header";
    // The token fills the last 16 bytes, the place where a receiver looks for it.
    EXPECT_TRUE(std::equal(tok.begin(), tok.end(), r.end() - 16));
  }
}

TEST(QuicRetry, ABadTagIsIgnoredAndAGoodOneFollowed) {
  Link l(cert());
  uint8_t buf[1500];
  // The client is driven by hand, without a handshake run, so that its first packet can be read
  // for the two IDs a Retry must be built from.
  size_t n = l.client->Send(buf, l.now);
  ASSERT_GT(n, 0u);
  auto h = ParseHeader(View(buf, n), 0);
  ASSERT_TRUE(h);
  // The Retry's tag is computed over the destination ID the client first chose, and the Retry
  // itself is addressed to the client's own source ID.
  ConnectionID odcid = h->dcid, clientScid = h->scid;
  ConnectionID newScid(Bytes{7, 7, 7, 7, 7, 7, 7, 7});
  Bytes token{1, 2, 3, 4};
  // The tag over another original ID, then one bit off in a good tag.
  Bytes wrongOdcid = BuildRetry(clientScid, newScid, newScid, token);
  // All the inputs are right here, so the single bit flipped on the next line is the only thing
  // wrong with this packet.
  Bytes flipped = BuildRetry(clientScid, newScid, odcid, token);
  flipped.back() ^= 1;
  for (Bytes* bad : {&wrongOdcid, &flipped}) {
    Bytes d = *bad;
    l.client->Receive(d, l.now);
    EXPECT_FALSE(l.client->GetStats().retried);
  }
  // Resent on its probe timer: still to the first destination, without a token.
  l.now += 2s;
  // No link loop is running, so the clock is moved by hand and the timer fired directly; 2 seconds
  // is enough to pass the probe timeout.
  l.client->OnTimeout(l.now);
  n = l.client->Send(buf, l.now);
  ASSERT_GT(n, 0u);
  h = ParseHeader(View(buf, n), 0);
  EXPECT_TRUE(h->dcid == odcid);
  EXPECT_TRUE(h->token.empty());
  Bytes good = BuildRetry(clientScid, newScid, odcid, token);
  // The two bad packets must not have used up the client's one chance to follow a Retry, so this
  // one still has to take effect.
  l.client->Receive(good, l.now);
  EXPECT_TRUE(l.client->GetStats().retried);
  n = l.client->Send(buf, l.now);
  ASSERT_GT(n, 0u);
  h = ParseHeader(View(buf, n), 0);
  // After the Retry the client addresses the server by the ID from the Retry's source field and
  // returns the token byte for byte.
  EXPECT_TRUE(h->dcid == newScid);
  EXPECT_TRUE(std::equal(h->token.begin(), h->token.end(), token.begin(), token.end()));
}

TEST(QuicReset, AResetWithThePeersTokenEndsTheClient) {
  Link l(cert());
  auto keys = std::make_shared<EndpointKeys>("server key");
  // The keys must be in place before the handshake, because the client learns the server's reset
  // token during it. The test can then derive the same token from the key and the server's
  // connection ID.
  l.serverStart.keys = keys;
  ASSERT_TRUE(l.Handshake());
  Bytes reset = BuildStatelessReset(keys->ResetToken(l.server->LocalCID()), 60);
  // A datagram that merely ends in other bytes is no reset.
  Bytes other = reset;
  // The token ends the datagram, so changing the last byte spoils the token and leaves the rest as
  // it was.
  other.back() ^= 1;
  l.client->Receive(other, l.now);
  EXPECT_FALSE(l.client->Closing());
  l.client->Receive(reset, l.now);
  EXPECT_TRUE(l.client->Closing());
  // A reset has its own kind, apart from the Transport kind of a close that carries an error code.
  EXPECT_EQ(l.client->Close().kind, CloseInfo::Kind::Reset);
  EXPECT_TRUE(l.client->Close().err.Is(ErrStatelessReset()));
  EXPECT_EQ(l.client->Close().err.Text(), "stateless reset");
}

}  // namespace
}  // namespace korvel::quic
