// The VMess engine against itself over loopback streams: every security with both headers, padding and
// authenticated lengths, datagrams and XUDP; what the server refuses (time window, replays, unknown users) and
// what a corrupted chunk or header does.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "korvel/common/net/socket.h"
#include "korvel/transport/vmess/engine/client.h"
#include "korvel/transport/vmess/engine/conn.h"
#include "korvel/transport/vmess/engine/crypto.h"
#include "korvel/transport/vmess/engine/service.h"
#include "tests/support/await.h"

namespace korvel::vmess::engine {
namespace {

using namespace std::chrono_literals;
using testsupport::await;

// service() registers alice with 0 alter ids and bob with 4, so alice is reached with the AEAD
// header and bob also with the legacy one.
constexpr const char* kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kBob = "3b2c1f0a-7d4e-4f5a-9b6c-1d2e3f4a5b6c";

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A fixed seed gives the same text on every run, and different seeds keep the two directions of a
// test distinguishable.
std::string randomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Returns void because ASSERT_TRUE needs that. A failure ends only this helper, and the calling
// test goes on.
void writeAll(const net::ConnPtr& c, const std::string& s) {
  auto w = await(c->Write(std::as_bytes(std::span(s))));
  ASSERT_TRUE(w) << w.error().Text();
}

// Reads until n bytes came or the stream ended.
std::string readN(const net::ConnPtr& c, size_t n) {
  std::string out;
  std::vector<std::byte> b(20000);
  // A stalled stream gives a short string after ten seconds instead of hanging the test. The
  // deadline stays set on the connection afterwards.
  c->SetReadDeadline(net::Clock::now() + 10s);
  while (out.size() < n) {
    auto r = await(c->Read(b));
    if (!r) break;
    // The last read may bring more than was asked for. The surplus is kept, so comparing the
    // result with the expected text also notices extra bytes.
    out += text(std::span(b.data(), *r));
  }
  return out;
}

// A loopback stream whose client end is wrapped by the client and whose server end the service reads.
struct pair {
  net::ConnPtr client, server;
};
pair loopback() {
  auto p = await(net::LoopbackPair());
  EXPECT_TRUE(p);
  return {p->first, p->second};
}

std::shared_ptr<Service> service(ClockFn clock = {}) {
  ServiceOptions o;
  o.Clock = std::move(clock);
  auto s = std::make_shared<Service>(o);
  // The three lists run in parallel: name, id and number of alter ids. An Error converts to true
  // when it is set, so EXPECT_FALSE stands for success.
  EXPECT_FALSE(s->UpdateUsers({"alice", "bob"}, {kAlice, kBob}, {0, 4}));
  EXPECT_FALSE(s->Start());
  return s;
}

std::unique_ptr<Client> client(const char* id, const std::string& security, int alterID, ClientOptions o = {}) {
  auto c = Client::New(id, security, alterID, std::move(o));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

TEST(VmessEngine, EverySecurityCarriesBothWays) {
  struct row {
    std::string security;
    const char* id;
    int alterID;
    bool padding, authLength;
    // The option bits the client should settle on, which can be fewer than the row asks for:
    // aes-128-cfb with padding and authenticated lengths ends up with the plain chunk stream.
    uint8_t wantOption;
  };
  const uint8_t stream = OptionChunkStream, masked = OptionChunkStream | OptionChunkMasking;
  const row rows[] = {
      {"auto", kAlice, 0, false, false, masked},
      {"aes-128-gcm", kAlice, 0, true, false, masked | OptionGlobalPadding},
      {"aes-128-gcm", kAlice, 0, true, true, masked | OptionGlobalPadding | OptionAuthenticatedLength},
      {"chacha20-poly1305", kAlice, 0, false, true, masked | OptionAuthenticatedLength},
      {"chacha20-poly1305", kBob, 4, true, false, masked | OptionGlobalPadding},
      // No masking for the legacy security: global padding has nothing to draw from, the length stays plain.
      {"aes-128-cfb", kBob, 4, true, true, stream},
      {"aes-128-cfb", kAlice, 0, false, false, stream},
      {"none", kAlice, 0, true, false, masked | OptionGlobalPadding},
      {"zero", kBob, 4, false, false, 0},
  };
  // One service takes the requests of all rows and rounds. As it refuses replays, this also
  // requires every dial to produce a new request, even for the same user and target.
  auto svc = service();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.security + " alterId " + std::to_string(r.alterID) + (r.padding ? " padding" : "") +
                 (r.authLength ? " authenticated length" : ""));
    ClientOptions o;
    o.GlobalPadding = r.padding;
    o.AuthenticatedLength = r.authLength;
    auto c = client(r.id, r.security, r.alterID, o);
    EXPECT_EQ(c->Option(false), r.wantOption);
    EXPECT_EQ(c->Legacy(), r.alterID > 0);
    // Without early the dial itself sends the request; with it nothing is on the wire until the
    // first write.
    for (bool early : {false, true}) {
      auto [cs, ss] = loopback();
      auto dialed = await(c->DialConn(cs, HostPort(std::string("dst.test"), 443), early));
      ASSERT_TRUE(dialed) << dialed.error().Text();
      // Both texts are longer than 65535 bytes, the most a two-byte chunk length can state, so the
      // chunked securities have to split them.
      const std::string up = randomText(100000, 1), down = randomText(70000, 2);
      // An early request goes out with the first write.
      auto accepted = testsupport::start(svc->Accept(ss));
      // Accept is already running on the side. Awaiting it before this write would never finish in
      // the early round, since the request comes only with these bytes.
      writeAll(*dialed, up);
      auto req = accepted.get();
      ASSERT_TRUE(req) << req.error().Text();
      // Comparing pointers is enough here, because the rows hold the kAlice and kBob constants
      // themselves.
      EXPECT_EQ(req->User, r.id == kAlice ? "alice" : "bob");
      // The header kind follows from the alter id alone: 0 gives the AEAD header, more than 0 the
      // legacy one.
      EXPECT_EQ(req->AEAD, r.alterID == 0);
      EXPECT_EQ(req->Command, CommandTCP);
      EXPECT_EQ(req->Destination, HostPort(std::string("dst.test"), 443));
      net::ConnPtr served = req->Conn;
      EXPECT_EQ(readN(served, up.size()), up);
      writeAll(served, down);
      EXPECT_EQ(readN(*dialed, down.size()), down);
      // The half-close ends the other side's reads.
      ASSERT_FALSE((*dialed)->CloseWrite());
      std::vector<std::byte> b(16);
      served->SetReadDeadline(net::Clock::now() + 5s);
      auto end = await(served->Read(b));
      ASSERT_FALSE(end);
      // The error has to be the end of the stream; a passed deadline would also fail the read, but
      // with another error.
      EXPECT_TRUE(end.error().Is(ErrEOF())) << end.error().Text();
      (*dialed)->Close();
      served->Close();
    }
  }
}

TEST(VmessEngine, DatagramsKeepTheirBoundariesAndXUDPItsAddresses) {
  auto svc = service();
  // With zero a TCP stream carries no chunk option, as the table above shows, yet its datagrams
  // must keep their boundaries too.
  for (std::string security : {"aes-128-gcm", "none", "zero", "aes-128-cfb"}) {
    SCOPED_TRACE(security);
    auto c = client(kBob, security, 4);
    auto [cs, ss] = loopback();
    const HostPort dns(IP::V4(127, 0, 0, 1), 53);
    // Not early, so the request is already sent and Accept can be awaited directly.
    auto dialed = await(c->DialPacketConn(cs, dns, false));
    ASSERT_TRUE(dialed);
    auto req = await(svc->Accept(ss));
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(req->Command, CommandUDP);
    // The datagrams carry no address of their own in this mode, so the packet connection is given
    // the destination of the request and reports it as the source of each one.
    auto pc = std::make_shared<PacketConn>(req->Conn, req->Destination);
    const std::vector<std::string> datagrams = {"one", std::string(3000, 'x'), "three"};
    // All three are written before the first read, so they may lie back to back in the stream. A
    // long one between two short ones would show merging as well as splitting.
    for (const auto& d : datagrams) writeAll(*dialed, d);
    std::vector<std::byte> b(4096);
    for (const auto& d : datagrams) {
      auto r = await(pc->ReadFrom(b));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(text(std::span(b.data(), r->first)), d);
      EXPECT_EQ(r->second, dns);
    }
    ASSERT_TRUE(await(pc->WriteTo(std::as_bytes(std::span(std::string_view("reply"))), dns)));
    auto back = await((*dialed)->Read(b));
    ASSERT_TRUE(back);
    EXPECT_EQ(text(std::span(b.data(), *back)), "reply");
    (*dialed)->Close();
  }
  // XUDP: the multiplexing command without an address, then frames that name each datagram's target.
  auto c = client(kAlice, "auto", 0);
  auto [cs, ss] = loopback();
  muxcool::GlobalID id{1, 2, 3, 4, 5, 6, 7, 8};
  auto x = await(c->DialXUDPPacketConn(cs, HostPort(IP::V4(10, 0, 0, 1), 53), id, true));
  ASSERT_TRUE(x);
  // Started before the write because the early request leaves together with the first datagram.
  auto accepted = testsupport::start(svc->Accept(ss));
  ASSERT_TRUE(await((*x)->WriteTo(std::as_bytes(std::span(std::string_view("q"))), HostPort(IP::V4(10, 0, 0, 2), 5353))));
  auto req = accepted.get();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Command, CommandMux);
  EXPECT_FALSE(req->Destination.IsValid());
  auto frame = await(muxcool::ReadFrame(*req->Conn));
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->Meta.Network, muxcool::NetworkUDP);
  EXPECT_EQ(frame->Meta.Target, HostPort(IP::V4(10, 0, 0, 2), 5353));
  ASSERT_TRUE(frame->Meta.XUDP);
  EXPECT_EQ(*frame->Meta.XUDP, id);
  EXPECT_EQ(text(frame->Data), "q");
  (*x)->Close();
}

// The server's answer to a client's first flight: the error of Accept.
std::string refusal(const std::shared_ptr<Service>& svc, const std::string& flight) {
  auto [cs, ss] = loopback();
  writeAll(cs, flight);
  // Ends the input after the flight, so a truncated one makes Accept fail with an end of file
  // instead of waiting for the rest.
  cs->CloseWrite();
  auto r = await(svc->Accept(ss));
  cs->Close();
  // Success is turned into a word as well, so callers compare one string for either outcome.
  return r ? "accepted" : r.error().Text();
}

// The bytes a client sends for one request.
std::string firstFlight(Client& c) {
  auto [cs, ss] = loopback();
  // Not early, so the dial sends the request without any payload being written.
  auto d = await(c.DialConn(cs, HostPort(IP::V4(127, 0, 0, 1), 80), false));
  EXPECT_TRUE(d);
  std::string out;
  std::vector<std::byte> b(4096);
  // Nothing marks the end of a flight, so everything that arrives before the deadline counts. The
  // timeout is the normal way out of the loop, and each call takes about 300 ms.
  ss->SetReadDeadline(net::Clock::now() + 300ms);
  for (;;) {
    auto r = await(ss->Read(b));
    if (!r) break;
    out += text(std::span(b.data(), *r));
  }
  cs->Close();
  ss->Close();
  return out;
}

TEST(VmessEngine, TheServerRefuses) {
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  auto at = [t] { return std::chrono::system_clock::now() + std::chrono::seconds(t->load()); };
  auto svc = service(at);
  ClientOptions off;
  off.Clock = [] { return std::chrono::system_clock::now() + 3min; };
  auto late = client(kAlice, "auto", 0, off);
  // The AEAD header carries its time under the user's key, so the service can recognize the user
  // and still name the time as the reason.
  EXPECT_EQ(refusal(svc, firstFlight(*late)), "vmess: invalid timestamp");
  auto lateLegacy = client(kBob, "aes-128-gcm", 4, off);
  // A legacy header identifies its user by a hash over id and time. A time outside the window
  // matches no known hash, so the same three minutes read as an unknown user.
  EXPECT_EQ(refusal(svc, firstFlight(*lateLegacy)), "vmess: invalid user");
  // Within the window a flight is taken once.
  for (auto* c : {client(kAlice, "auto", 0).release(), client(kBob, "auto", 4).release()}) {
    // The elements of an initializer list cannot be moved from, so the loop goes over released
    // pointers and takes ownership back here.
    std::unique_ptr<Client> owned(c);
    const std::string flight = firstFlight(*c);
    EXPECT_EQ(refusal(svc, flight), "accepted");
    // The same bytes over a new stream: the service remembers the request, not the connection it
    // came on.
    EXPECT_EQ(refusal(svc, flight), "vmess: replayed request");
  }
  // A legacy header for a user without alter ids, an unknown user, a header that does not open.
  auto aliceLegacy = client(kAlice, "auto", 2);
  EXPECT_EQ(refusal(svc, firstFlight(*aliceLegacy)), "vmess: invalid user");
  auto stranger = client("00000000-0000-0000-0000-000000000001", "auto", 0);
  EXPECT_EQ(refusal(svc, firstFlight(*stranger)), "vmess: invalid user");
  auto alice = client(kAlice, "auto", 0);
  std::string flight = firstFlight(*alice);
  // The authentication id fills bytes 0 to 15 and the sealed length, 2 bytes and a 16-byte tag,
  // fills 16 to 33. Changing byte 20 leaves the id intact, so the user is still found and only the
  // length fails to open.
  flight[20] ^= 1;  // inside the sealed length
  EXPECT_EQ(refusal(svc, flight), "vmess: request header length does not authenticate");
  // A new flight has an authentication id of its own, so the answer cannot be that of a replay.
  flight = firstFlight(*alice);
  // 30 bytes hold the whole id but stop 4 bytes short of the end of the sealed length at 34.
  EXPECT_EQ(refusal(svc, flight.substr(0, 30)), "unexpected EOF");
}

TEST(VmessEngine, OfTwoUsersOfOneNameTheLastStays) {
  Service svc({});
  ASSERT_FALSE(svc.UpdateUsers({"", ""}, {kAlice, kBob}, {0, 0}));
  EXPECT_EQ(svc.UpdateUsers({"a"}, {kAlice, kBob}, {0, 0}).Text(), "vmess: user lists of different lengths");
  // Set again after the failed call, so the checks below rest on a list that was accepted.
  ASSERT_FALSE(svc.UpdateUsers({"", ""}, {kAlice, kBob}, {0, 0}));
  // refusal wants a shared pointer, but svc lives on the stack, so the deleter does nothing. svc
  // is declared first and therefore outlives s.
  auto s = std::shared_ptr<Service>(&svc, [](Service*) {});
  // Users are told apart by name: with both names equal, the second entry takes the place of the
  // first, and its id no longer opens anything.
  EXPECT_EQ(refusal(s, firstFlight(*client(kAlice, "auto", 0))), "vmess: invalid user");
  EXPECT_EQ(refusal(s, firstFlight(*client(kBob, "auto", 0))), "accepted");
}

TEST(VmessEngine, ACorruptedChunkEndsTheRead) {
  for (std::string security : {"aes-128-gcm", "chacha20-poly1305", "aes-128-cfb"}) {
    SCOPED_TRACE(security);
    // Sealer and openers are built from the same parameters, since key, IV and options must agree
    // for the chunks to open. The legacy security goes without masking, as in the table of options
    // above.
    BodyParams p{security == "aes-128-gcm" ? SecurityAES128GCM
                 : security == "aes-128-cfb" ? SecurityLegacy
                                             : SecurityChacha20Poly1305,
                 uint8_t(OptionChunkStream | (security == "aes-128-cfb" ? 0 : OptionChunkMasking)), {}, {}, false,
                 nullptr};
    p.Key[0] = 7;
    p.IV[3] = 9;
    auto sealer = BodySealer::New(p);
    ASSERT_TRUE(sealer);
    Bytes wire;
    const std::string plain = randomText(20000, 3);
    (*sealer)->Seal(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), wire);
    (*sealer)->SealEnd(wire);
    // Fed a byte at a time, the chunks come out whole and then the end.
    auto opener = BodyOpener::New(p);
    ASSERT_TRUE(opener);
    Bytes got;
    bool ended = false;
    for (uint8_t b : wire) {
      (*opener)->Feed(std::span(&b, 1));
      // A single byte may complete a chunk or nothing at all, so Next is called until it stops
      // returning chunks. got is not cleared in between and collects the whole plaintext.
      for (;;) {
        auto st = (*opener)->Next(got);
        ASSERT_TRUE(st) << st.error().Text();
        if (*st == BodyOpener::Status::End) ended = true;
        if (*st != BodyOpener::Status::Chunk) break;
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(std::string(got.begin(), got.end()), plain);
    // One bit is flipped only after the same bytes have opened without error, so a failure below
    // can come from nothing but this change.
    wire[100] ^= 0x40;
    auto broken = BodyOpener::New(p);
    (*broken)->Feed(wire);
    Error err;
    // The whole wire is fed at once, so a status other than Chunk means there is nothing left to
    // open. In that case err stays empty and the expectation below fails.
    for (Bytes sink; !err;) {
      auto st = (*broken)->Next(sink);
      if (!st) err = st.error();
      else if (*st != BodyOpener::Status::Chunk) break;
    }
    EXPECT_TRUE(err) << "the change went unnoticed";
  }
  // The client quietly drops global padding for the legacy security, but parameters handed to the
  // sealer directly are taken at their word and refused.
  BodyParams bad{SecurityLegacy, OptionChunkStream | OptionGlobalPadding, {}, {}, false, nullptr};
  EXPECT_EQ(BodySealer::New(bad).error().Text(), "vmess: global padding needs chunk masking");
}

TEST(VmessEngine, SecurityNamesAndIDs) {
  EXPECT_EQ(client(kAlice, "auto", 0)->Security(), SecurityAES128GCM);
  auto bad = Client::New(kAlice, "aes-256-gcm", 0, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "vmess: unsupported security type: aes-256-gcm");
  // The message names the rejected security, while Is lets a caller recognize the kind of error
  // without parsing the text.
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedSecurityType()));
  // The authentication id opens under its user's key only, with the time it carries.
  Key16 id{}, other{};
  other[0] = 1;
  // The time is passed in, so the result does not depend on the clock.
  const auto authID = CreateAuthID(CmdKey(id), 1700000000);
  EXPECT_EQ(OpenAuthID(AuthIDKey(CmdKey(id)), authID), 1700000000);
  // A wrong key yields no value at all, not a wrong time.
  EXPECT_FALSE(OpenAuthID(AuthIDKey(CmdKey(other)), authID));
  // Alter ids follow each other and differ from the primary.
  auto alters = NewAlterIDs(id, 3);
  ASSERT_EQ(alters.size(), 3u);
  EXPECT_NE(alters[0], id);
  // Each alter id is derived from the one before it: the first from id, the second from alters[0].
  // Starting a new chain at alters[0] must therefore give alters[1].
  EXPECT_EQ(NewAlterIDs(alters[0], 1)[0], alters[1]);
}

TEST(VmessEngine, TheMaskStreamIsSHAKE128) {
  // Against OpenSSL's one-shot output: seeds of one and of two blocks, a read across several blocks.
  for (size_t seedLen : {0, 16, 200}) {
    // SHAKE128 takes in 168 bytes per block, so 0 and 16 bytes stay within the first, while 200
    // fill one and leave 32 for a second.
    SCOPED_TRACE(seedLen);
    Bytes seed(seedLen);
    for (size_t i = 0; i < seedLen; ++i) seed[i] = uint8_t(i * 7 + 1);
    // 1000 bytes are 5 × 168 + 160, so the output runs into a sixth block.
    Bytes want(1000), got(1000);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
    EVP_DigestUpdate(c, seed.data(), seed.size());
    EVP_DigestFinalXOF(c, want.data(), want.size());
    EVP_MD_CTX_free(c);
    ShakeStream s(seed);
    const uint16_t first = s.Next();
    // Next returns two bytes of the stream, high byte first: 0x12 and 0x34 give 0x1234.
    EXPECT_EQ(first, uint16_t(want[0] << 8 | want[1]));
    got[0] = want[0], got[1] = want[1];
    // Continues at byte 2, which shows that Next used up exactly two bytes and that a read may
    // start in the middle of a block.
    s.Read(std::span(got.data() + 2, 998));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace korvel::vmess::engine
