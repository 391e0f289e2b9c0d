/*
 * Runs the client and server handshakes against each other and against prepared bytes, over
 * loopback TCP, in-memory carriers and pipes. hsTable and hsConfig build matching settings,
 * handshakePair runs both sides at once, and plainHello makes a single client hello that can be
 * changed or replayed. A refused handshake returns an error holding a recording connection, and
 * several tests compare that record byte for byte with what was sent. The replay guard outlives a
 * single handshake and is shared by the plain and the early path, so every accepted hello needs a
 * new nonce.
 */
#include <gtest/gtest.h>

#include <map>

#include "korvel/common/net/bufio.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/sudoku/crypto/keys.h"
#include "korvel/transport/sudoku/handshake.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"
#include "tests/support/await.h"

using namespace korvel;
using namespace korvel::sudoku;
using sudokutest::await;
using sudokutest::bytesOf;
using sudokutest::memConn;
using testsupport::start;

namespace {

const char* kHsKey = "handshake test key";

// The seed comes from the key, so client and server tables match only if built from the same key,
// mode and pattern. Tests rely on this when they build a table a second time and compare hints.
TablePtr hsTable(std::string_view mode, std::string_view pattern = "", std::string_view key = kHsKey) {
  auto t = sudoku::obfs::NewTableWithCustom(ClientAEADSeed(key), mode, pattern);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
  return *t;
}

// Both sides start from this; a test then changes single fields on one side to make them differ.
ProtocolConfig hsConfig(std::vector<TablePtr> tables, std::string method = "chacha20-poly1305") {
  auto c = DefaultConfig();
  c.Key = kHsKey;
  c.AEADMethod = std::move(method);
  // A single table goes into Table and any other number into Tables. A test that wants the list
  // form with one choice passes the same table twice.
  if (tables.size() == 1) {
    c.Table = tables[0];
  } else {
    c.Tables = std::move(tables);
  }
  // The tests hand the handshakes a carrier of their own, so neither of these names is dialled
  // here.
  c.ServerAddress = "sudoku.example:443";
  c.TargetAddress = "example.com:443";
  return c;
}

// Passes everything through and keeps a copy of what was written.
class teeConn final : public carrierConn {
 public:
  using carrierConn::carrierConn;
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto p = reinterpret_cast<const uint8_t*>(b.data());
    // Copied before the write is passed on, so the record is in sending order and also holds bytes
    // whose write fails. There is no lock: tests read it once the handshake writing to it has
    // ended.
    sent.insert(sent.end(), p, p + b.size());
    return c_->Write(b);
  }
  Bytes sent;
};

// Returns the dialled end first and the accepted end second. Accept is started before the dial so
// that both can complete, and the listener can be closed afterwards because established
// connections do not depend on it.
std::pair<net::ConnPtr, net::ConnPtr> tcpPair() {
  auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(l.has_value());
  auto acc = start((*l)->Accept());
  auto d = await(net::DialTCP((*l)->Addr()));
  auto a = acc.get();
  (*l)->Close();
  return {*d, *a};
}

// Hands out its pieces one read each, then the end of stream.
class piecesConn final : public net::Conn {
 public:
  explicit piecesConn(std::vector<Bytes> p) : pieces_(std::move(p)) {}
  // Each call moves on to the next piece whatever the buffer's size, so the buffer must be at
  // least as large as the largest piece. This lets a test decide exactly where the input is split.
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    ++reads;
    if (next_ >= pieces_.size()) co_return Fail(ErrEOF());
    const auto& p = pieces_[next_++];
    std::memcpy(b.data(), p.data(), std::min(b.size(), p.size()));
    co_return std::min(b.size(), p.size());
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  // Counts every call, also one that only meets the end of the stream.
  int reads = 0;

 private:
  std::vector<Bytes> pieces_;
  size_t next_ = 0;
};

using ServerResult = std::expected<ServerHandshakeResult, SuspiciousError>;

// Gives an empty text both for a missing connection and for an empty record; tests that must tell
// the two apart check Conn themselves.
std::string recordText(const SuspiciousError& e) {
  if (!e.Conn) return "";
  auto r = e.Conn->GetBufferedAndRecorded();
  return std::string(r.begin(), r.end());
}

// Gathers exactly n bytes over as many reads as it takes. On an error or the end of the stream it
// returns what it has, so a comparison with the expected bytes fails instead of hanging.
Bytes readN(net::Conn& c, size_t n) {
  return await([&]() -> net::Task<Bytes> {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      auto r = co_await c.Read(std::as_writable_bytes(std::span(out).subspan(got)));
      if (!r) break;
      got += *r;
    }
    out.resize(got);
    co_return out;
  }());
}

// The wire form of one client hello under the pre-shared keys, as a plain client would send it.
Bytes plainHello(const ProtocolConfig& cfg, const TablePtr& t, const KIPClientHello& h) {
  auto sink = std::make_shared<memConn>();
  auto psk = derivePSKDirectionalBases(ClientAEADSeed(cfg.Key));
  // The client sends under c2s and receives under s2c; the server side passes the same two keys
  // the other way round, as nonceFrom does further down.
  auto rc = crypto::RecordConn::New(buildClientObfsConn(sink, cfg, t), cfg.AEADMethod, psk.c2s, psk.s2c);
  EXPECT_FALSE(await(WriteKIPMessage(rc->get(), KIPTypeClientHello, h.EncodePayload())));
  return sink->written();
}

KIPClientHello hsHello(SysTime ts, std::string_view key = kHsKey) {
  KIPClientHello h;
  // Cut to whole seconds, so a test that works with an exact age needs a clock that stands on a
  // whole second too, as fixedClock does.
  h.Timestamp = std::chrono::floor<std::chrono::seconds>(ts);
  h.UserHash = kipUserHashFromKey(key);
  // A new nonce for each hello keeps the replay guard out of tests that are about something else;
  // the replay test overwrites it on purpose.
  EXPECT_FALSE(randomFill(h.Nonce));
  // Only the public half is kept, so nobody can finish the key exchange for this hello. That is
  // enough where just the server's verdict matters.
  h.ClientPub = newX25519Key()->pub;
  h.Features = kipSupportedFeatures;
  return h;
}

// Replaces the clock for as long as the object lives. The installed function holds a pointer to
// the object, so it must stay where it was made; the destructor takes the function out again, or
// later tests would call into a dead object.
struct fixedClock {
  SysTime t = SysTime(std::chrono::seconds(1'900'000'000));
  fixedClock() {
    SetClockForTest([this] { return t; });
  }
  ~fixedClock() { SetClockForTest({}); }
};

// Client and server handshakes over loopback TCP; the server's outcome and the client's connection.
struct pairRun {
  // The carriers are kept beside the results so that a test can close both ends when it is done.
  ServerResult server;
  Result<std::shared_ptr<crypto::RecordConn>> client;
  net::ConnPtr clientCarrier, serverCarrier;
};

pairRun handshakePair(const ProtocolConfig& clientCfg, const ProtocolConfig& serverCfg) {
  auto [c, s] = tcpPair();
  // The server runs in the background while the client is awaited here, since each needs the
  // other's messages. Both have ended before the function returns, so passing the configurations
  // by pointer is enough.
  auto srv = start(ServerHandshake(s, &serverCfg));
  auto cli = await(ClientHandshake(c, &clientCfg));
  auto sr = srv.get();
  // After a refusal there is no session left to use, so the client's end is closed here.
  if (!sr) c->Close();
  return {std::move(sr), std::move(cli), c, s};
}

}  // namespace

TEST(SudokuHandshake, LoopbackAcrossMethodsDownlinksAndHeads) {
  auto t = hsTable("prefer_entropy");
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    for (bool pure : {true, false}) {
      for (bool head : {true, false}) {
        SCOPED_TRACE(std::string(method) + (pure ? " pure" : " packed") + (head ? " head" : ""));
        auto cc = hsConfig({t}, method), sc = hsConfig({t}, method);
        cc.EnablePureDownlink = sc.EnablePureDownlink = pure;
        // Only the client's setting varies: a server with the default setting must accept a hello
        // with the HTTP head and one without it.
        cc.DisableHTTPMask = !head;
        auto run = handshakePair(cc, sc);
        ASSERT_TRUE(run.server.has_value()) << run.server.error().Text();
        ASSERT_TRUE(run.client.has_value()) << run.client.error().Text();
        EXPECT_EQ(run.server->Meta.UserHash, userHashHex(kipUserHashFromKey(kHsKey)));
        auto& cl = **run.client;
        ASSERT_FALSE(await(WriteOpenTCP(cl, "example.com:443")));
        // The payload goes out before the server has read the open request, so ReadServerSession
        // must leave these four bytes for the session's connection.
        ASSERT_TRUE(await(cl.Write(bytesOf(std::string("ping")))).has_value());
        auto sess = await(ReadServerSession(run.server->Conn, &run.server->Meta));
        ASSERT_TRUE(sess.has_value()) << sess.error().Text();
        EXPECT_EQ(sess->Type, SessionTypeTCP);
        EXPECT_EQ(sess->Target, "example.com:443");
        EXPECT_EQ(sess->UserHash, run.server->Meta.UserHash);
        EXPECT_EQ(readN(*sess->Conn, 4), Bytes({'p', 'i', 'n', 'g'}));
        ASSERT_TRUE(await(sess->Conn->Write(bytesOf(std::string("pong")))).has_value());
        EXPECT_EQ(readN(cl, 4), Bytes({'p', 'o', 'n', 'g'}));
        run.clientCarrier->Close();
        run.serverCarrier->Close();
      }
    }
  }
}

TEST(SudokuHandshake, SessionMessages) {
  auto t = hsTable("prefer_ascii");
  auto cfg = hsConfig({t});
  auto run = handshakePair(cfg, cfg);
  ASSERT_TRUE(run.server.has_value() && run.client.has_value());
  auto& cl = **run.client;
  // Messages of this type, with a payload or without, must be passed over while the server looks
  // for the session request; the first result below is therefore the multiplex request.
  ASSERT_FALSE(await(WriteKIPMessage(&cl, KIPTypeNoop, Bytes{1, 2})));
  ASSERT_FALSE(await(WriteKIPMessage(&cl, KIPTypeNoop, {})));
  ASSERT_FALSE(await(WriteKIPMessage(&cl, KIPTypeStartMux, {})));
  // Stays unread until the second ReadServerSession call. The error names the type in decimal, and
  // 0x13 is 19.
  ASSERT_FALSE(await(WriteKIPMessage(&cl, 0x13, {})));
  // Without handshake metadata the session has no user hash to take over, so the field stays
  // empty.
  auto s1 = await(ReadServerSession(run.server->Conn, nullptr));
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->Type, SessionTypeMultiplex);
  EXPECT_EQ(s1->UserHash, "");
  auto s2 = await(ReadServerSession(run.server->Conn, nullptr));
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(s2.error().Text(), "unknown kip message: 19");
  run.clientCarrier->Close();
  run.serverCarrier->Close();
}

TEST(SudokuHandshake, StreamModeServerTakesAHeadAsSuspicious) {
  auto t = hsTable("prefer_entropy");
  auto cc = hsConfig({t}), sc = hsConfig({t});
  // Only the server is switched to stream mode; the client keeps the default and sends its usual
  // head, which this server must not accept.
  sc.HTTPMaskMode = "stream";
  auto [c, s] = tcpPair();
  auto tee = std::make_shared<teeConn>(c);
  auto srv = start(ServerHandshake(s, &sc));
  auto cli = start(ClientHandshake(tee, &cc));
  auto sr = srv.get();
  // The refused client may still be waiting for an answer, so its carrier is closed before its
  // result is fetched.
  c->Close();
  EXPECT_FALSE(cli.get().has_value());
  ASSERT_FALSE(sr.has_value());
  EXPECT_TRUE(sr.error().Suspicious()) << sr.error().Text();
  auto rec = recordText(sr.error());
  std::string sent(tee->sent.begin(), tee->sent.end());
  ASSERT_FALSE(rec.empty());
  // The record must be a prefix of what the client wrote. It may be shorter, because the server
  // need not have read everything when it gave up.
  EXPECT_EQ(sent.compare(0, rec.size(), rec), 0);
  EXPECT_TRUE(rec.starts_with("GET ") || rec.starts_with("POST ")) << rec.substr(0, 16);
  s->Close();
}

// Bytes the server took from its carrier but had not decoded yet belong to the record too: the record and then
// the carrier give a fallback every byte the peer sent, in order.
TEST(SudokuHandshake, NoiseIsRefusedWithEveryByteItSent) {
  auto sc = hsConfig({hsTable("prefer_entropy")});
  // The sizes go from a few bytes to several kilobytes, so the input may be used up by the server
  // or partly left in the carrier. The check below adds both parts and holds either way.
  for (size_t n : {40, 3000, 9000}) {
    SCOPED_TRACE(n);
    const Bytes noise = sudokutest::randomBytes(n, uint32_t(n));
    auto carrier = std::make_shared<sudokutest::memConn>(noise);
    auto r = await(ServerHandshake(carrier, &sc));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Suspicious()) << r.error().Text();
    // The record, then what the carrier still holds, is the whole input.
    auto rest = sudokutest::readAll(*carrier, 4096).first;
    const std::string whole = recordText(r.error()) + std::string(rest.begin(), rest.end());
    // The comparison sits inside EXPECT_TRUE, so a failure prints the two sizes and not thousands
    // of random bytes.
    EXPECT_TRUE(whole == std::string(noise.begin(), noise.end())) << recordText(r.error()).size() << " of " << n;
  }
}

TEST(SudokuHandshake, PrivateKeysMeetTheirPublicKey) {
  std::string master;
  // A 32-byte scalar can happen to be a valid curve point as well and could then pass for a public
  // key. The loop takes the first k from 2 upwards that is not one; starting at 2 also leaves k -
  // 1 above zero for the split below.
  for (int k = 2; master.empty(); ++k) {
    crypto::Point enc{};
    enc[0] = uint8_t(k);
    if (!isEdwardsPoint(enc)) master = crypto::EncodePoint(enc);
  }
  // Halves 1 and k - 1 sum to the master scalar.
  crypto::Point one{}, rest{};
  one[0] = 1;
  // Two hex digits make one byte, and the lowest byte comes first. The subtraction after the loop
  // needs no borrow because byte 0 is at least 2: for k = 5 the halves are 1 and 4.
  for (size_t i = 0; i < 32; ++i) rest[i] = uint8_t(std::stoi(master.substr(2 * i, 2), nullptr, 16));
  rest[0] = uint8_t(rest[0] - 1);
  std::string split = crypto::EncodePoint(one) + crypto::EncodePoint(rest);
  auto pub = crypto::EncodePoint(*crypto::RecoverPublicKey(master));
  // The split form must lead to the same public key as the scalar it was made from; otherwise the
  // client's tables would not match those of a server that knows only the public key.
  EXPECT_EQ(ClientAEADSeed(split), pub);
  for (const auto& priv : {master, split}) {
    auto t = *sudoku::obfs::NewTableWithCustom(ClientAEADSeed(priv), "prefer_entropy", "");
    auto cc = hsConfig({t}), sc = hsConfig({t});
    // The client holds a private key and the server just the public one, and still both must
    // arrive at the same secrets.
    cc.Key = priv;
    sc.Key = pub;
    auto run = handshakePair(cc, sc);
    ASSERT_TRUE(run.server.has_value()) << run.server.error().Text();
    ASSERT_TRUE(run.client.has_value());
    // The user hash comes from the key as given, so the two private forms differ.
    EXPECT_EQ(run.server->Meta.UserHash, userHashHex(kipUserHashFromKey(priv)));
    run.clientCarrier->Close();
    run.serverCarrier->Close();
  }
}

TEST(SudokuHandshake, ReplayedFirstBytesAreRefusedWithTheirRecord) {
  auto t = hsTable("prefer_entropy");
  auto cfg = hsConfig({t});
  // Without the HTTP head the recorded bytes are the hello alone, which can be fed to a second
  // handshake as it stands.
  cfg.DisableHTTPMask = true;
  auto [c, s] = tcpPair();
  auto tee = std::make_shared<teeConn>(c);
  auto srv = start(ServerHandshake(s, &cfg));
  ASSERT_TRUE(await(ClientHandshake(tee, &cfg)).has_value());
  // The first handshake has to succeed, because that is what makes the server remember the nonce.
  ASSERT_TRUE(srv.get().has_value());
  Bytes first = tee->sent;  // only the hello went out

  auto replayed = std::make_shared<memConn>(first);
  // A separate call on a new carrier: the nonce is still known, so the guard's memory does not
  // belong to one connection.
  auto r = await(ServerHandshake(replayed, &cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "replay");
  EXPECT_TRUE(r.error().Suspicious());
  ASSERT_TRUE(r.error().Conn);
  // The record holds the complete hello, although the server had already decoded it when it
  // noticed the replay.
  EXPECT_EQ(r.error().Conn->GetBufferedAndRecorded(), first);
  c->Close();
  s->Close();
}

TEST(SudokuHandshake, FreshnessOnTheTestClock) {
  fixedClock clock;
  auto t = hsTable("prefer_entropy");
  auto cfg = hsConfig({t});
  cfg.DisableHTTPMask = true;
  using std::chrono::seconds;
  // The limit is 60 seconds in both directions and includes the 60th; a negative age is a hello
  // from the future. Each hello has its own nonce, so a refusal at 61 comes from the time and not
  // from a repeated nonce.
  for (auto [age, ok] : {std::pair{60, true}, {-60, true}, {61, false}, {-61, false}}) {
    auto wire = plainHello(cfg, t, hsHello(clock.t - seconds(age)));
    auto r = await(ServerHandshake(std::make_shared<memConn>(wire), &cfg));
    EXPECT_EQ(r.has_value(), ok) << age;
    if (!ok) {
      EXPECT_EQ(r.error().Text(), "time skew/replay");
    }
  }
}

TEST(SudokuHandshake, SilentPeerEndsAtTheDeadlineWithAnEmptyRecord) {
  auto t = hsTable("prefer_entropy");
  // Two tables make the server choose by trial, so the wait for the first bytes falls into the
  // table selection.
  auto cfg = hsConfig({t, hsTable("prefer_entropy", "xpxvvpvv")});
  cfg.HandshakeTimeoutSeconds = 1;
  // The client's end stays open and writes nothing, so the read cannot end with the stream and
  // only the deadline is left.
  auto [c, s] = tcpPair();
  auto r = await(ServerHandshake(s, &cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Suspicious());
  EXPECT_TRUE(r.error().Err.Timeout()) << r.error().Text();
  ASSERT_TRUE(r.error().Conn);
  // The connection must be present even though nothing arrived; its record is then simply empty.
  EXPECT_TRUE(r.error().Conn->GetBufferedAndRecorded().empty());
  c->Close();
  s->Close();
}

TEST(SudokuReplay, BucketsPerUserHashAndTheirSweep) {
  // A guard of its own, so neither the bucket count nor the times passed in mix with the one the
  // handshakes use.
  handshakeReplayProtector p;
  std::array<uint8_t, 16> n{1, 2, 3};
  SysTime t0(std::chrono::seconds(1'000'000));
  EXPECT_TRUE(p.allow("aaaa", n, t0));
  EXPECT_FALSE(p.allow("aaaa", n, t0 + std::chrono::seconds(59)));
  // The same nonce under another user hash is no replay, as each hash has a bucket of its own.
  EXPECT_TRUE(p.allow("bbbb", n, t0));
  EXPECT_TRUE(p.allow("", n, t0));  // the "_" bucket
  EXPECT_FALSE(p.allow("", n, t0));
  EXPECT_EQ(p.buckets(), 3u);
  // Once every nonce of a bucket has expired, the next sweep drops it; the nonce passes again.
  EXPECT_TRUE(p.allow("cccc", n, t0 + std::chrono::seconds(61)));
  // Of the three earlier buckets none is left at 61 seconds; only the new "cccc" remains.
  EXPECT_EQ(p.buckets(), 1u);
  EXPECT_TRUE(p.allow("aaaa", n, t0 + std::chrono::seconds(62)));
}

TEST(SudokuProbe, TablesHintsAndLimits) {
  auto plain = hsTable("prefer_entropy"), p1 = hsTable("prefer_entropy", "xpxvvpvv"),
       p2 = hsTable("prefer_entropy", "vvxpvxpv");
  auto client = NewClientTablesWithCustomPatterns(ClientAEADSeed(kHsKey), "prefer_entropy", "", {"xpxvvpvv", "vvxpvxpv"});
  auto server = NewServerTablesWithCustomPatterns(ClientAEADSeed(kHsKey), "prefer_entropy", "", {"xpxvvpvv", "vvxpvxpv"});
  ASSERT_TRUE(client.has_value() && server.has_value());
  // Two patterns give the client two tables and the server three: the server also keeps the table
  // without a pattern, in first place, and so can still read a client that uses none.
  EXPECT_EQ(client->size(), 2u);
  ASSERT_EQ(server->size(), 3u);
  EXPECT_EQ((*server)[0]->Hint(), plain->Hint());
  EXPECT_EQ((*server)[2]->Hint(), p2->Hint());

  auto cfg = hsConfig({plain, p1, p2});
  cfg.DisableHTTPMask = true;
  auto wire = plainHello(cfg, p2, hsHello(Now()));
  // The hello arrives in two halves: the first pass keeps the candidates that need more, the second picks.
  {
    // Three bytes are too few to decide on a table, so the trial has to ask the carrier for more.
    auto src = std::make_shared<piecesConn>(std::vector<Bytes>{Bytes(wire.begin(), wire.begin() + 3),
                                                               Bytes(wire.begin() + 3, wire.end())});
    net::BufReader br(src, 4096);
    // Fills the buffer with the first piece, which is the state in which the probe finds its
    // input.
    await(br.Peek(1));
    ASSERT_EQ(br.Buffered(), 3u);
    auto out = await(selectTableByProbe(br, cfg, {p1, p2}));
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.table.get(), p2.get());
    // Everything read during the trial is handed back, so that the real decoding can begin again
    // at the first byte.
    EXPECT_EQ(out.bytes, wire);
    // One read by the Peek above and one by the probe: it must not read on once a table fits.
    EXPECT_EQ(src->reads, 2);
    EXPECT_TRUE(probeHandshakeBytes(wire, cfg, p2).has_value());
    // A hello that is merely incomplete is reported as the end of the stream, which keeps the
    // candidate in the running for the next pass.
    EXPECT_EQ(probeHandshakeBytes(Bytes(wire.begin(), wire.begin() + 3), cfg, p2).error(), ErrEOF());
  }
  // Bytes no candidate decodes.
  {
    auto junk = sudokutest::randomBytes(64, 7);
    auto src = std::make_shared<memConn>(junk);
    net::BufReader br(src, 4096);
    await(br.Peek(1));
    auto out = await(selectTableByProbe(br, cfg, {plain, p1}));
    EXPECT_EQ(out.err.Text(), "handshake table selection failed");
    EXPECT_EQ(out.bytes, junk);
  }
  {
    net::BufReader br(std::make_shared<memConn>(), 4096);
    std::vector<TablePtr> many(256, plain);
    // The carrier is empty, and still it is the number of candidates that is reported.
    EXPECT_EQ(await(selectTableByProbe(br, cfg, many)).err.Text(), "too many table candidates: 256");
  }
  // A peer that trickles padding forever.
  {
    auto a1 = hsTable("up_ascii_down_entropy", "xpxvvpvv"), a2 = hsTable("up_ascii_down_entropy", "vvxpvxpv");
    // Padding carries no data, so both candidates keep asking for more and only the size limit can
    // end the trial.
    Bytes pad(70000, a1->PaddingPool[0]);
    auto src = std::make_shared<memConn>(pad, 1000);
    net::BufReader br(src, 4096);
    auto out = await(selectTableByProbe(br, cfg, {a1, a2}));
    EXPECT_EQ(out.err.Text(), "handshake probe exceeded 65536 bytes");
    // The carrier gives 1000 bytes a read. After 65 reads the total is 65000, still within 65536;
    // the 66th brings 66000, and the probe stops with all of it in hand.
    EXPECT_EQ(out.bytes.size(), 66000u);
  }
  // One table: no trial, exactly the buffered bytes.
  {
    auto src = std::make_shared<memConn>(Bytes{1, 2, 3});
    net::BufReader br(src, 4096);
    await(br.Peek(1));
    auto out = await(selectTableByProbe(br, cfg, {plain}));
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.bytes, Bytes({1, 2, 3}));
  }
  // Hint resolution.
  KIPClientHello h;
  h.HasTableHint = true;
  h.TableHint = 12345;
  EXPECT_EQ(ResolveClientHelloTable(plain, {plain, p1}, h).error().Text(), "unknown table hint: 12345");
  // The hint is known this time but belongs to another table than the one that decoded the hello,
  // which is refused in this mode.
  h.TableHint = p1->Hint();
  EXPECT_EQ(ResolveClientHelloTable(plain, {plain, p1}, h).error().Text(),
            "table hint " + std::to_string(p1->Hint()) + " mismatches probed uplink table");
  auto a1 = hsTable("up_ascii_down_entropy", "xpxvvpvv"), a2 = hsTable("up_ascii_down_entropy", "vvxpvxpv");
  h.TableHint = a2->Hint();
  // In this mode the hint may name a different table than the probed one, and the hint wins;
  // without a hint, as below, the probed table stays.
  EXPECT_EQ(ResolveClientHelloTable(a1, {a1, a2}, h)->get(), a2.get());
  h.HasTableHint = false;
  EXPECT_EQ(ResolveClientHelloTable(a1, {a1, a2}, h)->get(), a1.get());
}

TEST(SudokuHandshake, HintOfTheSecondAsciiTableSwitchesTheDownlink) {
  auto a1 = hsTable("up_ascii_down_entropy", "xpxvvpvv"), a2 = hsTable("up_ascii_down_entropy", "vvxpvxpv");
  // With equal hints the server could not tell the tables apart and the test would show nothing.
  ASSERT_NE(a1->Hint(), a2->Hint());
  for (bool pure : {true, false}) {
    // The client holds the second table twice, so it always picks it and names it.
    auto cc = hsConfig({a2, a2}), sc = hsConfig({a1, a2});
    cc.EnablePureDownlink = sc.EnablePureDownlink = pure;
    auto run = handshakePair(cc, sc);
    ASSERT_TRUE(run.server.has_value()) << run.server.error().Text();
    ASSERT_TRUE(run.client.has_value()) << run.client.error().Text();
    // The server speaks first, so the client can read the text only if the server's downlink
    // already uses the table the client named.
    ASSERT_TRUE(await(run.server->Conn->Write(bytesOf(std::string("down")))).has_value());
    EXPECT_EQ(readN(**run.client, 4), Bytes({'d', 'o', 'w', 'n'}));
    run.clientCarrier->Close();
    run.serverCarrier->Close();
  }
}

TEST(SudokuEarly, PayloadsInMemoryThenWrappedStreams) {
  auto t1 = hsTable("prefer_entropy"), t2 = hsTable("prefer_entropy", "xpxvvpvv");
  auto cfg = hsConfig({t1, t2});
  auto codec = newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(kHsKey));
  // The same guard that ServerHandshake consults, which is why a nonce accepted here is refused
  // there near the end of the test.
  auto allow = handshakeReplayAllow();
  auto user = kipUserHashFromKey(kHsKey);

  EXPECT_EQ(ProcessEarlyClientPayload(codec, &allow, {t1}, {}).error().Text(), "empty early payload");
  EXPECT_EQ(ProcessEarlyClientPayload(codec, &allow, {}, Bytes{1}).error().Text(), "no tables configured");

  auto cs = NewEarlyClientState(codec, t2, t2->Hint(), true, user, kipSupportedFeatures);
  ASSERT_TRUE(cs.has_value()) << cs.error().Text();
  EXPECT_FALSE((*cs)->Ready());
  // Until the response has been processed there are no session keys, so wrapping a carrier must
  // fail.
  EXPECT_EQ((*cs)->WrapConn(std::make_shared<memConn>()).error().Text(), "early handshake not completed");

  // The second table answers.
  auto ss = ProcessEarlyClientPayload(codec, &allow, {t1, t2}, (*cs)->RequestPayload);
  ASSERT_TRUE(ss.has_value()) << ss.error().Text();
  EXPECT_EQ((*ss)->UserHash, userHashHex(user));

  // A response made for another request.
  auto other = NewEarlyClientState(codec, t2, t2->Hint(), true, user, kipSupportedFeatures);
  auto otherServer = ProcessEarlyClientPayload(codec, &allow, {t1, t2}, (*other)->RequestPayload);
  ASSERT_TRUE(otherServer.has_value());
  // A response is tied to its request by the nonce. The refusal leaves the state usable, and the
  // right response is still accepted below.
  EXPECT_EQ((*cs)->ProcessResponse((*otherServer)->ResponsePayload).Text(), "early handshake nonce mismatch");
  EXPECT_FALSE((*cs)->Ready());

  ASSERT_FALSE((*cs)->ProcessResponse((*ss)->ResponsePayload));
  EXPECT_TRUE((*cs)->Ready());

  auto [a, b] = net::deadline::Pipe();
  auto cw = (*cs)->WrapConn(a);
  auto sw = (*ss)->WrapConn(b);
  ASSERT_TRUE(cw.has_value() && sw.has_value());
  // The written bytes must outlive the started write.
  const std::string early = "early data", ok = "ok";
  // Started and not awaited, because the other end of the pipe is read only in the next statement;
  // the write's own result is collected after that.
  auto sent = start((*cw)->Write(bytesOf(early)));
  EXPECT_EQ(readN(**sw, 10), Bytes({'e', 'a', 'r', 'l', 'y', ' ', 'd', 'a', 't', 'a'}));
  ASSERT_TRUE(sent.get().has_value());
  auto back = start((*sw)->Write(bytesOf(ok)));
  EXPECT_EQ(readN(**cw, 2), Bytes({'o', 'k'}));
  back.get();

  // The same payload again, and its nonce in a plain hello.
  EXPECT_EQ(ProcessEarlyClientPayload(codec, &allow, {t2}, (*cs)->RequestPayload).error().Text(),
            "replay detected");
  // Opens a request payload the way a server would, with the two pre-shared keys in the server's
  // order, to get at the nonce of the hello inside.
  auto nonceFrom = [&](const Bytes& payload) {
    auto in = std::make_shared<earlyMemoryConn>(payload);
    auto so = buildServerObfsConn(in, cfg, t2, false);
    auto psk = derivePSKDirectionalBases(ClientAEADSeed(kHsKey));
    auto rc = crypto::RecordConn::New(so.conn, cfg.AEADMethod, psk.s2c, psk.c2s);
    auto m = await(ReadKIPMessage(rc->get()));
    return DecodeKIPClientHelloPayload(m->Payload)->Nonce;
  };
  auto h = hsHello(Now());
  // Everything else in this hello is new, its timestamp and key included, so the refusal can only
  // come from the nonce that the early path has already used.
  h.Nonce = nonceFrom((*cs)->RequestPayload);
  auto pc = hsConfig({t2});
  auto r = await(ServerHandshake(std::make_shared<memConn>(plainHello(pc, t2, h)), &pc));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "replay");

  // A carrier that went through the early handshake goes straight to the session request.
  auto [x, y] = net::deadline::Pipe();
  auto marked = wrapEarlyHandshakeConn(y, "0123456789abcdef");
  // Nothing has been written to the other end yet, so the handshake must return without reading;
  // the mark and the user hash put on the connection are enough for it.
  auto direct = await(ServerHandshake(marked, &pc));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->Conn.get(), marked.get());
  EXPECT_EQ(direct->Meta.UserHash, "0123456789abcdef");
  auto w = start(WriteOpenTCP(*x, "[::1]:80"));
  auto sess = await(ReadServerSession(direct->Conn, &direct->Meta));
  w.get();
  ASSERT_TRUE(sess.has_value());
  EXPECT_EQ(sess->Target, "[::1]:80");
  EXPECT_EQ(sess->UserHash, "0123456789abcdef");
}

TEST(SudokuEarly, AsciiHintPicksTheResponseTable) {
  auto a1 = hsTable("up_ascii_down_entropy", "xpxvvpvv"), a2 = hsTable("up_ascii_down_entropy", "vvxpvxpv");
  auto cfg = hsConfig({a1, a2});
  cfg.EnablePureDownlink = false;
  auto codec = newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(kHsKey));
  auto cs = NewEarlyClientState(codec, a2, a2->Hint(), true, kipUserHashFromKey(kHsKey), kipSupportedFeatures);
  // With no replay check given, the same payload may be processed again, as it is further down
  // with a table that does not fit.
  auto ss = ProcessEarlyClientPayload(codec, nullptr, {a1, a2}, (*cs)->RequestPayload);
  ASSERT_TRUE(ss.has_value()) << ss.error().Text();
  // The client reads the response with the table it named, so success shows that the server
  // answered with a2 and not with a1, the first in its list.
  ASSERT_FALSE((*cs)->ProcessResponse((*ss)->ResponsePayload));
  // No matching table: the first table's error.
  auto e = hsTable("prefer_entropy", "vvxpvxpv");
  auto bad = ProcessEarlyClientPayload(codec, nullptr, {e}, (*cs)->RequestPayload);
  EXPECT_FALSE(bad.has_value());
}
