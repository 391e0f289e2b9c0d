/*
 * Tests Vision's framing of inner TLS traffic, first in pieces and then over a real encrypted
 * stream. The filter and the buffer cutter are called directly with hand-made TLS records. The
 * connection tests put a Conn on a layer that changes nothing, so the test's peer can read and
 * write frames on the raw socket. A direction starts with frames, the first one carrying the user
 * id, and leaves framing with an end or a direct command. The last test runs two Vision ends over
 * VLESS encryption and checks that no byte is lost at the switch.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "korvel/common/base/base64.h"
#include "korvel/common/net/secure_layer.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/transport/vless/encryption/encryption.h"
#include "korvel/transport/vless/vision/vision.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::vision {
namespace {

using socktest::await;
using socktest::bytes;
using socktest::readN;
using socktest::send;

const UserID kID = utils::UUIDMap("0b7f6a4e-3a51-4c43-9f1e-5d0a1c2b3e4f").bytes;
std::string idBytes() { return std::string(kID.begin(), kID.end()); }
std::span<const std::byte> span(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::span<const uint8_t> u8(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// An outer layer that adds nothing (as an encrypted record stream does for this test): Vision's frames are
// visible on the raw socket, and its buffers are whatever the test leaves in them.
class plainLayer final : public net::ForwardConn, public net::SecureLayer {
 public:
  using ForwardConn::ForwardConn;
  bool IsTLS() const override { return false; }
  bool HandshakeComplete() const override { return true; }
  uint16_t Version() const override { return 0; }
  net::ConnPtr NetConn() const override { return inner_; }
  // Hands over what the layer has already opened and leaves it empty, so these bytes cannot be
  // delivered twice.
  std::vector<std::byte> TakeInput() override { return std::exchange(input, {}); }
  std::vector<std::byte> TakeRawInput() override { return {}; }
  std::vector<std::byte> input;
};

struct frame {
  std::string id;
  // Stays at -1 when no complete header arrived, which matches no command and fails the caller's
  // check.
  int cmd = -1;
  size_t content = 0, padding = 0;
  std::string body;
};
// Reads one frame from the raw peer.
frame readFrame(const net::ConnPtr& c, bool withID) {
  frame f;
  // A header is one command byte and two big-endian 16-bit lengths, content first and then
  // padding. The first frame of a direction has the 16-byte id in front, 21 bytes in all, and the
  // caller has to know which kind comes next.
  std::string h = readN(c, withID ? 21 : 5);
  if (h.size() != (withID ? 21u : 5u)) return f;
  size_t o = withID ? 16 : 0;
  f.id = h.substr(0, o);
  f.cmd = static_cast<uint8_t>(h[o]);
  // The casts keep bytes above 0x7f from turning negative before they are joined. The bytes 2 and
  // 5, for example, give 2 * 256 + 5 = 517.
  f.content = static_cast<uint8_t>(h[o + 1]) << 8 | static_cast<uint8_t>(h[o + 2]);
  f.padding = static_cast<uint8_t>(h[o + 3]) << 8 | static_cast<uint8_t>(h[o + 4]);
  f.body = readN(c, f.content);
  // The padding is always read off, or the next frame would start in the middle of it.
  std::string pad = readN(c, f.padding);
  EXPECT_EQ(pad, std::string(f.padding, '\0'));
  return f;
}
// The counterpart of readFrame. Content and padding lengths must each stay below 65536, as only
// their low 16 bits are written.
std::string makeFrame(bool withID, uint8_t cmd, const std::string& content, size_t padding) {
  std::string s = withID ? idBytes() : "";
  s += bytes({cmd, static_cast<int>(content.size() >> 8), static_cast<int>(content.size() & 0xff),
              static_cast<int>(padding >> 8), static_cast<int>(padding & 0xff)});
  return s + content + std::string(padding, '\0');
}

struct visionPair {
  std::shared_ptr<Conn> v;
  std::shared_ptr<plainLayer> layer;
  net::ConnPtr peer;
};
visionPair newPair() {
  auto [a, b] = socktest::pair();
  auto layer = std::make_shared<plainLayer>(a);
  // The layer serves both as the connection Vision writes through and as the outer layer whose
  // buffers it may take over.
  auto v = NewConn(layer, layer, kID);
  EXPECT_TRUE(v) << v.error().Text();
  return {*v, layer, b};
}

// A TLS record header with a body of n bytes.
std::string record(uint8_t type, size_t n, char fill = 'r') {
  // n counts the body alone, so the result is n + 5 bytes long.
  return bytes({type, 3, 3, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)}) + std::string(n, fill);
}
std::string clientHello(size_t n) {
  // n includes the 4-byte handshake header, hence n - 4 as the message's own length. The record is
  // n + 5 bytes long, and n must be at least 4.
  std::string body = bytes({1, 0, static_cast<int>((n - 4) >> 8), static_cast<int>((n - 4) & 0xff)});
  body += std::string(n - 4, 'c');
  return bytes({0x16, 3, 1, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)}) + body;
}
// A TLS 1.3 server hello record with the given suite (session id of 32 bytes, supported_versions 1.3).
std::string serverHello(uint16_t suite, bool tls13 = true) {
  // The suite stands at offset 76 of the finished record: 5 bytes of record header, 4 of handshake
  // header, 2 of version, 32 of random and 33 of session id with its length. The whole TLS 1.3
  // record is 87 bytes long.
  std::string hs = bytes({3, 3}) + std::string(32, 'R') + bytes({32}) + std::string(32, 'S') +
                   bytes({suite >> 8, suite & 0xff, 0});
  // Without supported_versions the hello counts as TLS 1.2; the other extension is there only to
  // fill its place.
  std::string ext = tls13 ? bytes({0, 0x2b, 0, 2, 3, 4}) : bytes({0xff, 1, 0, 1, 0});
  hs += bytes({0, static_cast<int>(ext.size())}) + ext;
  std::string msg = bytes({2, 0, static_cast<int>(hs.size() >> 8), static_cast<int>(hs.size() & 0xff)}) + hs;
  return bytes({0x16, 3, 3, static_cast<int>(msg.size() >> 8), static_cast<int>(msg.size() & 0xff)}) + msg;
}

TEST(VisionFilter, ServerHellos) {
  struct tc {
    std::string name;
    std::string buf;
    bool enable;
    bool tls12orAbove;
    int packetsLeft;
  };
  // The filter starts with a budget of 8 buffers. A client hello uses one and leaves 7, while a
  // complete server hello settles the question and sets the budget to 0. Only TLS 1.3 with a
  // suitable suite turns on the direct mode; CCM_8 and unknown suites do not.
  std::vector<tc> cases = {
      {"TLS 1.3 with AES-128-GCM", serverHello(0x1301), true, true, 0},
      {"TLS 1.3 with CCM_8 stays framed to the end", serverHello(0x1305), false, true, 0},
      {"TLS 1.3 with an unknown suite", serverHello(0x13ff), false, true, 0},
      {"TLS 1.2", serverHello(0xc02f, false), false, true, 0},
      {"a client hello", clientHello(300), false, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState t;
    t.FilterTLS(u8(c.buf));
    EXPECT_TRUE(t.isTLS);
    EXPECT_EQ(t.enableXTLS, c.enable);
    EXPECT_EQ(t.isTLS12orAbove, c.tls12orAbove);
    EXPECT_EQ(t.packetsToFilter, c.packetsLeft);
  }
  // A server hello split over two buffers is searched across both.
  std::string sh = serverHello(0x1302);
  TrafficState t;
  // The first 80 bytes hold the suite at 76 and 77 but end before the supported_versions
  // extension. The suite must therefore be remembered until the second buffer decides the version.
  t.FilterTLS(u8(sh.substr(0, 80)));
  EXPECT_GT(t.remainingServerHello, 0);
  EXPECT_EQ(t.packetsToFilter, 7);
  EXPECT_EQ(t.cipher, 0x1302);
  t.FilterTLS(u8(sh.substr(80)));
  EXPECT_TRUE(t.enableXTLS);
  EXPECT_EQ(t.packetsToFilter, 0);
  EXPECT_EQ(CipherSuiteName(0x1303), "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(CipherSuiteName(0x1306), "");
}

TEST(VisionFilter, ReshapeCuts) {
  std::string b(20000, 'x');
  b.replace(9000, 3, bytes({0x17, 3, 3}));
  auto pieces = ReshapeBuffer(span(b));
  std::vector<size_t> sizes;
  for (auto p : pieces) sizes.push_back(p.size());
  // The last header lies beyond 8171: cut at 4096, then at the header (now at 4904), then 4096 again.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4904, 4096, 6904}));
  EXPECT_EQ(ReshapeBuffer(span(std::string(8170, 'x'))).size(), 1u);
  // Two records of 5005 bytes make 10010, too much for one piece. The last header lies at 5005, so
  // the cut falls there and both records stay whole.
  std::string r = record(0x17, 5000) + record(0x17, 5000);
  auto two = ReshapeBuffer(span(r));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 5005u);
}

TEST(VisionWrite, Padding) {
  struct tc {
    std::string name;
    std::vector<std::string> writes;  // earlier writes, then the one looked at
    size_t minPad, maxPad;
  };
  // The 1000-byte inputs get no padding, whether they look like TLS or not. An empty write still
  // sends a frame, with the id, no content and 900 to 1399 bytes of padding.
  std::vector<tc> cases = {
      {"100 plain bytes: short padding", {std::string(100, 'p')}, 0, 255},
      {"a 517-byte client hello: long padding", {clientHello(517)}, 900 - 517, 1399 - 517},
      {"a 1000-byte client hello: none", {clientHello(1000)}, 0, 0},
      {"1000 plain bytes: none", {std::string(1000, 'p')}, 0, 0},
      {"an empty write: 900 to 1399", {std::string()}, 900, 1399},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = newPair();
    for (const auto& w : c.writes) ASSERT_TRUE(await(p.v->Write(span(w))));
    auto f = readFrame(p.peer, true);
    EXPECT_EQ(f.id, idBytes());
    EXPECT_EQ(f.cmd, CommandPaddingContinue);
    EXPECT_EQ(f.body, c.writes.back());
    EXPECT_GE(f.padding, c.minPad);
    EXPECT_LE(f.padding, c.maxPad);
    EXPECT_FALSE(p.v->NeedHandshake());
  }
}

TEST(VisionWrite, EndWithoutServerHello) {
  auto p = newPair();
  // Eight filtered buffers at most: the write that leaves one or none goes out with command 1.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(await(p.v->Write(span("w" + std::to_string(i)))));
    auto f = readFrame(p.peer, i == 0);
    EXPECT_EQ(f.cmd, CommandPaddingContinue) << i;
  }
  // Each write takes one from the budget of 8. Six writes leave 2, and this seventh leaves 1, so
  // it carries the end command.
  ASSERT_TRUE(await(p.v->Write(span("last"))));
  auto f = readFrame(p.peer, false);
  EXPECT_EQ(f.cmd, CommandPaddingEnd);
  EXPECT_EQ(f.body, "last");
  EXPECT_LE(f.padding, 255u);
  // No server hello was seen, so the direct mode can no longer come; later writes are unframed but
  // still go through the outer layer.
  EXPECT_FALSE(p.v->WriterPossiblyReplaceable());
  ASSERT_TRUE(await(p.v->Write(span("plain"))));
  EXPECT_EQ(readN(p.peer, 5), "plain");
}

TEST(VisionSwitch, DirectAndEnd) {
  struct tc {
    std::string name;
    uint16_t suite;
    uint8_t cmd;
  };
  for (const auto& c : std::vector<tc>{{"0x1301 goes direct", 0x1301, CommandPaddingDirect},
                                        {"0x1305 ends framing", 0x1305, CommandPaddingEnd}}) {
    SCOPED_TRACE(c.name);
    auto p = newPair();
    // The order matters: the client hello goes out, the server hello comes in, and only then can
    // an application record trigger the switch.
    ASSERT_TRUE(await(p.v->Write(span(clientHello(300)))));
    auto hello = readFrame(p.peer, true);
    EXPECT_GE(hello.content + hello.padding, 900u);
    // The peer's server hello arrives framed, then its application data and a direct command.
    send(p.peer, makeFrame(true, CommandPaddingContinue, serverHello(c.suite), 10));
    std::vector<std::byte> out(4096);
    auto r = await(p.v->Read(out));
    ASSERT_TRUE(r) << r.error().Text();
    // The 10 padding bytes must not reach the reader.
    EXPECT_EQ(str(std::span(out).first(*r)), serverHello(c.suite));
    EXPECT_EQ(p.v->State().enableXTLS, c.cmd == CommandPaddingDirect);

    std::string app = record(0x17, 40) + record(0x17, 20000, 'a');
    ASSERT_TRUE(await(p.v->Write(span(app))));
    // The first piece carries the switch; the rest of the same write is already unframed.
    auto f = readFrame(p.peer, false);
    // Where the first piece ends is taken from the frame itself, so the test does not depend on
    // how the write is cut.
    EXPECT_EQ(f.cmd, c.cmd);
    EXPECT_EQ(f.body, app.substr(0, f.content));
    EXPECT_EQ(readN(p.peer, app.size() - f.content), app.substr(f.content));
    EXPECT_EQ(p.v->WriterReplaceable(), c.cmd == CommandPaddingDirect);
    // After a direct command the writer's upstream is the raw connection beneath the layer. After
    // an end command framing stops, but the layer stays in the path.
    EXPECT_EQ(p.v->Upstream() == p.v->NetConn().get(), c.cmd == CommandPaddingDirect);
  }
}

TEST(VisionRead, DirectTakesTheLayersBytes) {
  auto p = newPair();
  // What the outer layer already opened counts as the first direct bytes.
  std::string held = "held-by-layer";
  p.layer->input.assign(reinterpret_cast<const std::byte*>(held.data()),
                        reinterpret_cast<const std::byte*>(held.data()) + held.size());
  // One send holds the framed part and the raw bytes, so Vision may have read past the frame when
  // it meets the direct command and must keep the surplus.
  send(p.peer, makeFrame(true, CommandPaddingDirect, "framed", 7) + "raw-after");
  std::string got;
  std::vector<std::byte> out(4);
  while (got.size() < 6 + held.size() + 9) {
    auto r = await(p.v->Read(out));
    ASSERT_TRUE(r) << r.error().Text();
    got += str(std::span(out).first(*r));
  }
  // The layer's bytes come between the two: it took them off the connection before anything that
  // is still to be read there.
  EXPECT_EQ(got, "framed" + held + "raw-after");
  EXPECT_TRUE(p.v->ReaderReplaceable());
  EXPECT_FALSE(p.v->ReaderPossiblyReplaceable());
}

TEST(VisionRead, FramesAndFailures) {
  struct tc {
    std::string name, wire, want, err;
  };
  // Only the first frame has the id, and after command 1 the letters "ef" pass through as they
  // are. The wrong id is 16 times 'x', which is 0x78 and so appears in the error text; the "z"
  // behind it must not be delivered.
  std::vector<tc> cases = {
      {"two frames, then the end", makeFrame(true, 0, "ab", 3) + makeFrame(false, 1, "cd", 0) + "ef", "abcdef", ""},
      {"another user id", std::string(16, 'x') + bytes({0, 0, 1, 0, 0}) + "z", "",
       "XTLS Vision server responded unknown UUID: 78787878-7878-7878-7878-787878787878"},
      {"command 3", makeFrame(true, 3, "", 0), "", "XTLS Vision read unknown command: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = newPair();
    send(p.peer, c.wire);
    std::string got;
    std::vector<std::byte> out(1);
    Error err;
    // A case that expects data stops once all of it has arrived, since another read would wait. A
    // case that expects an error reads on until the error comes.
    while (got.size() < c.want.size() || !c.err.empty()) {
      auto r = await(p.v->Read(out));
      if (!r) {
        err = r.error();
        break;
      }
      got += str(std::span(out).first(*r));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(VisionNew, NeedsAnOuterLayer) {
  auto [a, b] = socktest::pair();
  // A bare socket has no outer layer to take buffers from, so it is refused at creation rather
  // than at the switch.
  auto v = NewConn(a, a, kID);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
}

}  // namespace
}  // namespace korvel::vision

namespace korvel::vision {
namespace {

using vless::encryption::Bytes;

// Vision over the encrypted record stream of VLESS encryption: the direct switch hands the inner TLS records
// to the stream beneath it (header-masked in the "random" mode) and nothing is lost at the switch.
TEST(VisionOverEncryption, DirectBothWays) {
  for (std::string mode : {"native", "random"}) {
    SCOPED_TRACE(mode);
    Bytes priv(32);
    RAND_bytes(priv.data(), 32);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    Bytes pub(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
    auto s = *vless::encryption::NewServer("mlkem768x25519plus." + mode + ".0s." + EncodeBase64(priv, Base64::RawURL));
    auto c = *vless::encryption::NewClient("mlkem768x25519plus." + mode + ".1rtt." + EncodeBase64(pub, Base64::RawURL));
    auto [a, b] = socktest::pair();
    auto sf = testsupport::start(s->Handshake(b));
    // This is a 1-RTT client, so its handshake completes without a first write and the server's
    // result can be collected right after it.
    auto cc = await(c->Handshake(a));
    auto sc = sf.get();
    ASSERT_TRUE(cc && sc);
    auto cv = NewConn(*cc, *cc, kID);
    auto sv = NewConn(*sc, *sc, kID);
    ASSERT_TRUE(cv && sv);
    std::vector<std::byte> out(65536);
    auto readExactly = [&](const std::shared_ptr<Conn>& v, size_t want) {
      std::string got;
      while (got.size() < want) {
        // The request is capped at what is missing, so nothing belonging to the next check is
        // taken, and the loop copes with reads that end at a frame border.
        auto r = await(v->Read(std::span(out).first(std::min(out.size(), want - got.size()))));
        if (!r) {
          ADD_FAILURE() << r.error().Text();
          break;
        }
        got += str(std::span(out).first(*r));
      }
      return got;
    };
    // Both ends see both hellos, one by writing and the other by reading. The suite 0x1303 allows
    // the direct mode, so each end is ready to switch before application data flows.
    std::string ch = clientHello(517), sh = serverHello(0x1303);
    ASSERT_TRUE(await((*cv)->Write(span(ch))));
    EXPECT_EQ(readExactly(*sv, ch.size()), ch);
    ASSERT_TRUE(await((*sv)->Write(span(sh))));
    EXPECT_EQ(readExactly(*cv, sh.size()), sh);
    // Each side's first application record switches its writing; the other reads it framed, then raw.
    std::string up = record(0x17, 300, 'u') + record(0x17, 9000, 'U'), down = record(0x17, 12000, 'd');
    ASSERT_TRUE(await((*cv)->Write(span(up))));
    ASSERT_TRUE(await((*cv)->Write(span(record(0x17, 50, 'v')))));
    // The 55 is the second write, a 50-byte body with its 5-byte header. Reading it in one go with
    // the 9310 bytes of the first crosses the switch from framed to raw.
    EXPECT_EQ(readExactly(*sv, up.size() + 55), up + record(0x17, 50, 'v'));
    ASSERT_TRUE(await((*sv)->Write(span(down))));
    EXPECT_EQ(readExactly(*cv, down.size()), down);
    // Both directions have to be switched at both ends, since each end changes its writing and its
    // reading separately.
    EXPECT_TRUE((*cv)->WriterReplaceable() && (*cv)->ReaderReplaceable());
    EXPECT_TRUE((*sv)->WriterReplaceable() && (*sv)->ReaderReplaceable());
    s->Close();
  }
}

}  // namespace
}  // namespace korvel::vision
