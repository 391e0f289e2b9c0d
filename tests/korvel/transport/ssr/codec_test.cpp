// The "ssr" entry's construction checks, and the obfs and protocol codecs on their own: what the first writes put
// on the wire, the padding and length rules, the user and connection identity, and frames the node would send.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <set>

#include "korvel/adapter/outbound/shadowsocksr.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"
#include "korvel/transport/ssr/obfs/obfs.h"
#include "korvel/transport/ssr/protocol/auth.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"
#include "tests/korvel/transport/ssr/chain_server.h"
#include "tests/support/log_lines.h"

namespace korvel::ssr::codectest {
namespace {

using sstest::await;
using Bytes = std::vector<uint8_t>;

structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The name, server, port and password stay fixed, so a case varies just cipher, obfs and protocol.
// KeysAndOverheads derives its expected keys from the same "pw", so the two must change together.
outbound::ShadowSocksROption option(std::string cipher, std::string obfs, std::string protocol) {
  outbound::ShadowSocksROption o;
  o.Name = "s", o.Server = "127.0.0.1", o.Port = 1, o.Password = "pw";
  o.Cipher = std::move(cipher), o.Obfs = std::move(obfs), o.Protocol = std::move(protocol);
  return o;
}

TEST(SSROption, ConstructionChecks) {
  struct row {
    std::string more;
    std::string error;  // empty: built
  };
  // The names are matched with their case: Dummy, NONE and Plain fail where dummy, none and plain
  // build. Dummy and NONE are refused with different texts, so an entry can fail on its cipher at
  // two separate checks.
  const row rows[] = {
      {"cipher: none, obfs: plain, protocol: origin", ""},
      {"cipher: dummy, obfs: http_simple, protocol: auth_chain_b", ""},
      {"cipher: aes-256-ctr, obfs: tls1.2_ticket_fastauth, protocol: auth_aes128_sha1", ""},
      {"cipher: Dummy, obfs: plain, protocol: origin", "Dummy is not none or a supported stream cipher in ssr"},
      {"cipher: NONE, obfs: plain, protocol: origin", "ssr 127.0.0.1:1 cipher: NONE initialize error: cipher not supported"},
      {"cipher: aes-128-gcm, obfs: plain, protocol: origin", "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: none, obfs: Plain, protocol: origin", "ssr 127.0.0.1:1 initialize obfs error: Obfs Plain not supported"},
      {"cipher: none, obfs: plain, protocol: auth_chain_c",
       "ssr 127.0.0.1:1 initialize protocol error: protocol auth_chain_c not supported"},
  };
  for (const auto& r : rows) {
    auto p = adapter::ParseProxy(entry("{name: s, type: ssr, server: 127.0.0.1, port: 1, password: pw, " + r.more + "}"));
    // A built proxy is turned into an empty string, so one comparison covers both outcomes and an
    // unexpected error shows its text.
    EXPECT_EQ(p ? std::string() : p.error().Text(), r.error) << r.more;
    if (p) {
      EXPECT_EQ((*p)->Type(), constant::AdapterType::ShadowsocksR);
    }
  }
  // Leaving the protocol key out must fail the parse. Just the failure is checked here, not its
  // text.
  auto missing = adapter::ParseProxy(entry("{name: s, type: ssr, server: 127.0.0.1, port: 1, password: pw, cipher: none, "
                                           "obfs: plain}"));
  EXPECT_FALSE(missing);
}

TEST(SSROption, KeysAndOverheads) {
  auto none = outbound::NewShadowSocksR(option("none", "plain", "origin"));
  ASSERT_TRUE(none) << none.error().Text();
  // Even with cipher none a 16-byte key is derived from the password, since the protocols use it.
  // The chacha20-ietf case below needs 32 bytes.
  EXPECT_EQ((*none)->ProtocolBase().Key, shadowsocks::core::Kdf("pw", 16));
  EXPECT_EQ((*none)->ProtocolBase().Overhead, 0);
  auto chacha = outbound::NewShadowSocksR(option("chacha20-ietf", "plain", "origin"));
  ASSERT_TRUE(chacha);
  EXPECT_EQ((*chacha)->ProtocolBase().Key, shadowsocks::core::Kdf("pw", 32));

  struct row {
    const char *obfs, *protocol;
    int overhead;
  };
  // The overhead is the sum of what obfs and protocol add. With tls1.2_ticket_auth giving 5,
  // auth_chain_a gives 5 + 4 = 9 and auth_aes128_md5 gives 5 + 9 = 14.
  for (auto r : {row{"tls1.2_ticket_auth", "auth_chain_a", 9}, row{"tls1.2_ticket_auth", "auth_aes128_md5", 14},
                 row{"plain", "origin", 0}, row{"http_post", "auth_sha1_v4", 7}}) {
    auto s = outbound::NewShadowSocksR(option("none", r.obfs, r.protocol));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ProtocolBase().Overhead, r.overhead) << r.obfs << " " << r.protocol;
  }
}

// The source a UDP reply starts with: IPv4 or IPv6 and a port; a name, another type or a short datagram fail.
TEST(SSROption, UDPReplySources) {
  struct row {
    Bytes in;
    std::string want;  // "length source", or the error
  };
  // Type 4, then fifteen zero bytes and a 1 for ::1, then port 0x01BB = 443 and one payload byte.
  // The source takes 1 + 16 + 2 = 19 bytes, and the payload byte must not be counted.
  Bytes v6 = {4};
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.insert(v6.end(), {1, 0x01, 0xBB, 'x'});
  // The number in front is how many bytes the source takes: 1 + 4 + 2 = 7 for IPv4. The second row
  // shows that a reply with no payload is valid, with port 0x1234 = 4660; the fourth lacks one
  // byte of its port.
  const row rows[] = {
      {{1, 127, 0, 0, 1, 0, 53, 'a', 'b'}, "7 127.0.0.1:53"},
      {{1, 10, 1, 2, 3, 0x12, 0x34}, "7 10.1.2.3:4660"},
      {v6, "19 [::1]:443"},
      {{1, 127, 0, 0, 1, 0}, "parse addr error"},
      {{3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 53}, "parse addr error"},
      {{5, 1, 2, 3, 4, 5, 6, 7}, "parse addr error"},
      {{}, "parse addr error"},
  };
  for (const auto& r : rows) {
    auto got = outbound::ssrSourceAddr(r.in);
    EXPECT_EQ(got ? std::to_string(got->first) + " " + got->second.String() : got.error().Text(), r.want);
  }
}

// ---- protocol identity ----------------------------------------------------------------------------------------

Bytes aes128Decrypt(std::span<const uint8_t> key16, std::span<const uint8_t> block) {
  const uint8_t iv[16] = {};
  // OpenSSL may write up to one block more than it is given, so 16 bytes of input get room for 32.
  // The result is cut back to 16 at the end.
  Bytes out(32);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key16.data(), iv);
  // The input is a single bare block without PKCS padding. With padding on, EVP_DecryptUpdate
  // would hold the last block back for a final call, which is not made here, and no plaintext
  // would come out.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// The fields of a first frame in host order. The length is that of the whole frame with its 4 MAC
// bytes, and the padding is a byte count inside it.
struct firstFrame {
  uint32_t userID, connectionID, length, padding;
  bool checksumOK;
};

// The first frame of auth_aes128_md5 as the node reads it, with the user key the node expects.
firstFrame readAES128First(const Bytes& f, const Bytes& userKey) {
  firstFrame out{};
  // The user id is in the clear at bytes 7 to 10; the encrypted block follows at 11 to 26.
  out.userID = tools::LE32(&f[7]);
  // The block's key mixes in the protocol's name, so this reader fits auth_aes128_md5 alone.
  // Reading frames of the sha1 variant would need another name here and another HMAC below.
  const auto key = shadowsocks::core::Kdf(EncodeBase64(userKey, Base64::Std) + "auth_aes128_md5", 16);
  auto plain = aes128Decrypt(key, std::span(f).subspan(11, 16));
  // Little-endian fields in the decrypted block: the connection id at 8, the frame length at 12
  // and the padding length at 14. The first 8 bytes are not looked at.
  out.connectionID = tools::LE32(&plain[8]);
  out.length = tools::LE16(&plain[12]);
  out.padding = tools::LE16(&plain[14]);
  // The MAC covers the frame up to its last 4 bytes, and those 4 hold the start of the 16-byte
  // HMAC. A wrong user key shows up here as a failed checksum.
  auto sum = tools::HmacMD5(userKey, std::span(f).first(out.length - 4));
  out.checksumOK = f.size() >= out.length && std::memcmp(sum.data(), &f[out.length - 4], 4) == 0;
  return out;
}

const Bytes kAddr = {1, 127, 0, 0, 1, 0, 80};

TEST(SSRProtocol, UserIDKeyAndConnectionNumbers) {
  const auto key = shadowsocks::core::Kdf("pw", 16);
  // The param is "id:key": 123 goes on the wire as the user id, and the MD5 of the text after the
  // colon becomes the user key in place of the cipher key.
  protocol::Base b{key, 0, "123:key"};
  auto tmpl = protocol::PickProtocol("auth_aes128_md5", b);
  ASSERT_TRUE(tmpl);
  auto md5 = tools::MD5Sum(bytesOf("key"));
  const Bytes userKey(md5.begin(), md5.end());
  uint32_t first = 0;
  // The connections share one template, which holds the connection counter. The first id may be
  // anything from 1 to 0x1000000, and each later connection must be exactly one higher.
  for (int i = 0; i < 3; ++i) {
    auto conn = (*tmpl)->NewConnInstance({});
    Bytes out;
    ASSERT_FALSE(conn->Encode(out, kAddr));
    auto f = readAES128First(out, userKey);
    EXPECT_EQ(f.userID, 123u);
    EXPECT_TRUE(f.checksumOK);
    EXPECT_EQ(f.length, out.size());
    // Seven address bytes, the padding and 35 fixed bytes make up the frame. With 100 bytes of
    // padding the length would read 142.
    EXPECT_EQ(f.length, 7 + f.padding + 35);
    if (i == 0) {
      first = f.connectionID;
      EXPECT_GE(first, 1u);
      EXPECT_LE(first, 0x1000000u);
    } else {
      EXPECT_EQ(f.connectionID, first + static_cast<uint32_t>(i));
    }
  }

  // Not digits before ":": a warning, the cipher key and a random id.
  tarvolen::test::logLines lines;
  protocol::Base wrong{key, 0, "x:key"};
  auto fallback = protocol::PickProtocol("auth_aes128_md5", wrong);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(lines.WaitFor([](const std::string& l) {
    return l.find("Wrong protocol-param for auth_aes128_md5, only digits are expected before ':'") != std::string::npos;
  }));
  // Each round picks the protocol anew and reads the frame with the cipher key as user key. A
  // fixed fallback id would leave one entry in the set, so two different ids are enough to show
  // that it varies.
  std::set<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    protocol::Base again{key, 0, "x:key"};
    auto conn = (*protocol::PickProtocol("auth_aes128_md5", again))->NewConnInstance({});
    Bytes out;
    ASSERT_FALSE(conn->Encode(out, kAddr));
    auto f = readAES128First(out, key);
    EXPECT_TRUE(f.checksumOK);
    ids.insert(f.userID);
  }
  EXPECT_GT(ids.size(), 1u);
}

// A first write of 20 bytes behind a type-1 address: 7 to 20 of them in the first frame, the rest in one more.
TEST(SSRProtocol, FirstFrameTakesTheAddressAndUpTo31More) {
  const auto key = shadowsocks::core::Kdf("pw", 16);
  protocol::Base b{key, 0, ""};
  auto tmpl = protocol::PickProtocol("auth_sha1_v4", b);
  ASSERT_TRUE(tmpl);
  // Type 1 makes the first 7 bytes the address, which leaves 13 more that may or may not travel in
  // the first frame.
  Bytes data(20, 0x55);
  data[0] = 1;
  std::set<size_t> heads;
  // The split is drawn at random, so many connections are needed to see both a frame that takes
  // everything and shorter ones.
  for (int i = 0; i < 200; ++i) {
    auto conn = (*tmpl)->NewConnInstance({});
    Bytes out;
    ASSERT_FALSE(conn->Encode(out, data));
    // The first two bytes, big-endian, are the first frame's whole length, so anything in the
    // output beyond it belongs to a second frame.
    const size_t t = tools::BE16(out.data());
    // The padding prefix: one byte R + 1, or 0xFF and R + 3 big-endian with two more bytes in the frame.
    const bool wide = out[6] == 0xFF;
    const size_t r = wide ? tools::BE16(&out[7]) - 3u : out[6] - 1u;
    // What remains after the fixed bytes and the padding is data. With T = 50 and a prefix byte of
    // 2, the padding is 1 and the data 50 - 29 - 1 = 20 bytes.
    const size_t h = t - (wide ? 31 : 29) - r;
    heads.insert(h);
    ASSERT_GE(h, 7u);
    ASSERT_LE(h, 20u);
    // A second frame must follow exactly when the first took fewer than all 20 bytes.
    EXPECT_EQ(out.size() > t, h < 20) << h;
  }
  EXPECT_TRUE(heads.count(20) && heads.size() > 2);
}

// auth_sha1_v4 reply frames have the client's data-frame form: a bad CRC fails and keeps the framing, a length
// out of range fails and passes everything after it through.
TEST(SSRProtocol, SHA1V4DecodeFailures) {
  const auto key = shadowsocks::core::Kdf("pw", 16);
  protocol::Base b{key, 0, ""};
  auto tmpl = protocol::PickProtocol("auth_sha1_v4", b);
  // A client connection plays the node here. Its first Encode makes the handshake frame, which the
  // reader is not given; the frames after it have the form that Decode expects.
  auto sender = (*tmpl)->NewConnInstance({});
  Bytes head, one, two;
  ASSERT_FALSE(sender->Encode(head, kAddr));
  ASSERT_FALSE(sender->Encode(one, bytesOf("first")));
  ASSERT_FALSE(sender->Encode(two, bytesOf("second")));
  auto reader = (*tmpl)->NewConnInstance({});
  // Decode takes what it has handled out of its input buffer, so it gets a copy and the intact
  // frame stays available for the last check.
  Bytes got, bad = one;
  // The flipped bit is in the CRC field, not in the length before it, so the reader can still tell
  // where the frame ends.
  bad[2] ^= 1;
  EXPECT_EQ(reader->Decode(got, bad).Text(), "auth_sha1_v4 decode data wrong crc32");
  // The failed frame is removed all the same. That is what lets the next one start at the right
  // byte and decode.
  EXPECT_TRUE(bad.empty());
  ASSERT_FALSE(reader->Decode(got, two));
  EXPECT_EQ(text(got), "second");
  // T = 6 under a CRC that checks out.
  Bytes six = {0, 6, 0, 0, 1, 0, 0, 0, 0};
  // The CRC is taken over the two length bytes and its low 16 bits are stored little-endian. With
  // it correct, the length check is the one that must refuse the frame.
  tools::PutLE16(&six[2], static_cast<uint32_t>(crc32(0, six.data(), 2)));
  got.clear();
  EXPECT_EQ(reader->Decode(got, six).Text(), "auth_sha1_v4 decode data wrong length");
  Bytes raw = one;
  // After a bad length the reader no longer unpacks: a valid frame comes out whole, header and
  // checksum included.
  ASSERT_FALSE(reader->Decode(got, raw));
  EXPECT_EQ(got, one);
}

// The prefix changes form between 127 and 128 bytes of padding. 127 gives one byte holding 128,
// for 128 bytes in all; 128 gives 0xFF and a 16-bit 131, which is 1 + 2 + 128. The flag sets just
// the byte order of that 16-bit number, and skipRandData must return the size of prefix and
// padding together.
TEST(SSRProtocol, PaddingPrefixes) {
  for (bool big : {true, false}) {
    Bytes a, b;
    protocol::packRandData(a, 127, big);
    protocol::packRandData(b, 128, big);
    EXPECT_EQ(a.size(), 128u);
    EXPECT_EQ(a[0], 128);
    EXPECT_EQ(protocol::skipRandData(a.data(), big), 128u);
    ASSERT_EQ(b.size(), 131u);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(big ? tools::BE16(&b[1]) : tools::LE16(&b[1]), 131u);
    EXPECT_EQ(protocol::skipRandData(b.data(), big), 131u);
  }
}

// auth_aes128 data frames: none padded at d = 1451, none in a write past 32768 - Overhead; and a server's
// frames decode byte by byte.
TEST(SSRProtocol, AES128PaddingRulesAndDecoding) {
  const auto key = shadowsocks::core::Kdf("pw", 16);
  protocol::Base b{key, 5, ""};
  auto tmpl = protocol::PickProtocol("auth_aes128_sha1", b);
  ASSERT_TRUE(tmpl);
  // Picking the protocol adds its own 9 to the obfs's 5 and writes the sum back into the Base, so
  // the write limit below is 32768 - 14 = 32754.
  ASSERT_EQ(b.Overhead, 14);
  // The frames of one write: (T, padding prefix byte).
  auto frames = [](const Bytes& out) {
    std::vector<std::pair<size_t, uint8_t>> fs;
    // Walks from frame to frame by the little-endian length at the start, which counts the whole
    // frame. Five bytes must be left because the padding prefix is at offset 4.
    for (size_t at = 0; at + 5 <= out.size();) {
      const size_t t = tools::LE16(&out[at]);
      fs.emplace_back(t, out[at + 4]);
      at += t;
    }
    return fs;
  };
  // Padding is random, so a single unpadded frame would prove little; the rounds make a wrongly
  // padded one likely to show.
  for (int i = 0; i < 20; ++i) {
    auto conn = (*tmpl)->NewConnInstance({});
    Bytes head;
    ASSERT_FALSE(conn->Encode(head, kAddr));
    Bytes out;
    ASSERT_FALSE(conn->Encode(out, Bytes(1451, 7)));
    // 1451 + 9 bytes of framing = 1460, and a prefix of 1 means no padding bytes.
    EXPECT_EQ(frames(out), (std::vector<std::pair<size_t, uint8_t>>{{1460, 1}}));
    out.clear();
    ASSERT_FALSE(conn->Encode(out, Bytes(32768 - 14, 7)));
    auto fs = frames(out);
    EXPECT_EQ(fs.size(), 5u);
    size_t total = 0;
    for (auto [t, prefix] : fs) {
      EXPECT_EQ(prefix, 1);
      // Without padding a frame is its data plus 9 bytes, so the sum shows that splitting the
      // write lost and repeated nothing.
      total += t - 9;
    }
    EXPECT_EQ(total, 32768u - 14);
  }

  // Client data frames are what a server sends back (same keys and numbering): decoded a byte at a time.
  auto sender = (*tmpl)->NewConnInstance({});
  Bytes head, wire;
  // Produces the handshake frame so that the later writes become numbered data frames. It is kept
  // out of the wire bytes given to the reader.
  ASSERT_FALSE(sender->Encode(head, kAddr));
  std::string want;
  for (int i = 0; i < 5; ++i) {
    // Parts of 1, 101, 201, 301 and 401 bytes, each of its own letter, so a lost or swapped frame
    // changes the text.
    std::string part(100 * i + 1, static_cast<char>('a' + i));
    want += part;
    ASSERT_FALSE(sender->Encode(wire, bytesOf(part)));
  }
  auto reader = (*tmpl)->NewConnInstance({});
  Bytes got, pending;
  for (uint8_t c : wire) {
    pending.push_back(c);
    // An incomplete frame is no error: its bytes stay in the buffer until the rest arrives, and a
    // finished frame is taken out.
    ASSERT_FALSE(reader->Decode(got, pending));
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(text(got), want);

  // UDP: the datagram, the user id and a MAC under the user key; a reply carries a MAC under the cipher key.
  auto pc = (*tmpl)->NewPacketInstance();
  Bytes pkt;
  ASSERT_FALSE(pc->EncodePacket(pkt, bytesOf("dns")));
  // 3 bytes of data, 4 of user id and 4 of MAC.
  ASSERT_EQ(pkt.size(), 11u);
  Bytes reply = bytesOf("answer");
  auto mac = tools::HmacSHA1(key, reply);
  reply.insert(reply.end(), mac.begin(), mac.begin() + 4);
  auto d = pc->DecodePacket(reply);
  ASSERT_TRUE(d);
  EXPECT_EQ(text(*d), "answer");
  // Changes the data under an unchanged MAC, which must end in the checksum error. The three bytes
  // below are too few even for the MAC and must fail on length instead.
  reply[0] ^= 1;
  EXPECT_EQ(pc->DecodePacket(reply).error().Text(), "auth_aes128 decode data wrong checksum");
  Bytes tiny = {1, 2, 3};
  EXPECT_EQ(pc->DecodePacket(tiny).error().Text(), "auth_aes128 decode data wrong length");
}

TEST(SSRProtocol, AuthChainFrames) {
  const auto key = shadowsocks::core::Kdf("pw", 16);
  // 1440 bytes: padded from Next mod 31 under a, never under b; longer frames never.
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    protocol::Base b{key, 0, ""};
    auto tmpl = protocol::PickProtocol(name, b);
    ASSERT_TRUE(tmpl);
    std::set<size_t> sizes1440, sizes1441;
    // Each round uses a new connection, and both writes go over it in turn. Frames cost 4 bytes, 2
    // of length and 2 of MAC, so 1441 bytes without padding must give exactly 1445.
    for (int i = 0; i < 30; ++i) {
      auto conn = (*tmpl)->NewConnInstance({});
      Bytes head, out;
      ASSERT_FALSE(conn->Encode(head, kAddr));
      ASSERT_FALSE(conn->Encode(out, Bytes(1440, 1)));
      sizes1440.insert(out.size());
      out.clear();
      ASSERT_FALSE(conn->Encode(out, Bytes(1441, 1)));
      sizes1441.insert(out.size());
    }
    EXPECT_EQ(sizes1441, std::set<size_t>{1445}) << name;
    if (std::string(name) == "auth_chain_b") {
      EXPECT_EQ(sizes1440, std::set<size_t>{1444});
    } else {
      EXPECT_GT(sizes1440.size(), 1u);
      EXPECT_GE(*sizes1440.begin(), 1444u);
      EXPECT_LE(*sizes1440.rbegin(), 1444u + 30);
    }
  }

  // Frames from the node: R = 0 (data at offset 2), d = 0 (padding only), a padded one; the first frame's two
  // leading bytes are not data; an altered one fails and leaves raw mode.
  protocol::Base b{key, 0, ""};
  auto tmpl = protocol::PickProtocol("auth_chain_a", b);
  auto conn = (*tmpl)->NewConnInstance({});
  Bytes head;
  ASSERT_FALSE(conn->Encode(head, kAddr));
  // The node starts its hash chain and RC4 key from the header this very connection sent, so the
  // header must be encoded first. From then on both sides advance with each frame, and frames must
  // be decoded in the order they were made.
  ssrtest::chainServer node(head, key);
  // Longer than 1440 bytes, so the padding rule gives 0 and the frame is 1500 + 4 bytes. The first
  // two get letters of their own, so they would be visible if they were not dropped.
  Bytes first(1500, 'x');
  first[0] = 'A', first[1] = 'B';
  size_t r1 = 1, r2 = 0, r3 = 0;
  Bytes wire = node.frame(first, &r1);
  EXPECT_EQ(r1, 0u);
  EXPECT_EQ(wire.size(), 1504u);
  auto empty = node.frame({}, &r2);
  EXPECT_EQ(empty.size(), 4 + r2);
  wire.insert(wire.end(), empty.begin(), empty.end());
  auto third = node.frame(bytesOf("three"), &r3);
  EXPECT_GT(r3, 0u);
  wire.insert(wire.end(), third.begin(), third.end());
  Bytes got, pending;
  // Pieces of 97 bytes do not line up with the frames: the first, of 1504 bytes, ends 49 bytes
  // into the sixteenth piece. Decode has to keep partial frames and also go on to a frame that
  // begins within a piece.
  for (size_t at = 0; at < wire.size(); at += 97) {
    pending.insert(pending.end(), wire.begin() + static_cast<ptrdiff_t>(at),
                   wire.begin() + static_cast<ptrdiff_t>(std::min(wire.size(), at + 97)));
    ASSERT_FALSE(conn->Decode(got, pending));
  }
  EXPECT_EQ(text(got), std::string(1498, 'x') + "three");
  auto bad = node.frame(bytesOf("four"));
  // Flips a bit in the second MAC byte, leaving length, data and padding as they were.
  bad.back() ^= 1;
  EXPECT_EQ(conn->Decode(got, bad).Text(), "auth_chain decode data wrong checksum");
  Bytes raw = bytesOf("raw now");
  got.clear();
  ASSERT_FALSE(conn->Decode(got, raw));
  EXPECT_EQ(text(got), "raw now");
}

// auth_chain_b's size lists come from the cipher key alone: two connections of one outbound read frames made
// with lists from that key; lists from another password break the padding and so the checksum.
TEST(SSRProtocol, AuthChainBSizeListsFollowThePassword) {
  const auto key = shadowsocks::core::Kdf("pw", 16);
  protocol::Base b{key, 0, ""};
  auto tmpl = protocol::PickProtocol("auth_chain_b", b);
  ASSERT_TRUE(tmpl);
  auto run = [&](const Bytes& listKey) {
    auto conn = (*tmpl)->NewConnInstance({});
    Bytes head;
    EXPECT_FALSE(conn->Encode(head, kAddr));
    // The node gets the right cipher key in each run, and just the size lists change. Handshake,
    // RC4 and hash chain agree, so a failure can come only from the padding lengths.
    ssrtest::chainServer node(head, key, listKey);
    Bytes got, wire;
    std::string want;
    // The first frame needs at least 2 bytes, because two are dropped from it. 1439 is the longest
    // that can still be padded from the lists, since 1440 goes without padding.
    for (size_t n : {2u, 10u, 100u, 400u, 700u, 1000u, 1300u, 1439u}) {
      auto f = node.frame(Bytes(n, 'k'));
      wire.insert(wire.end(), f.begin(), f.end());
      want += std::string(n, 'k');
    }
    Error e = conn->Decode(got, wire);
    // Three results are told apart: the decoder's error text, the expected data less its two
    // leading bytes, or a decode that succeeded with wrong data.
    return e ? e.Text() : text(got) == want.substr(2) ? "ok" : "other bytes";
  };
  EXPECT_EQ(run(key), "ok");
  // The second run takes a new connection from the same template, so the lists must not change
  // from use to use.
  EXPECT_EQ(run(key), "ok");
  EXPECT_EQ(run(shadowsocks::core::Kdf("other password", 16)), "auth_chain decode data wrong checksum");
}

// ---- obfs on the wire -----------------------------------------------------------------------------------------

obfs::ObfsPtr pick(const char* name, obfs::Base b) {
  auto o = obfs::PickObfs(name, b);
  // The function returns a value, and gtest's ASSERT macros work only in void functions. Throwing
  // makes a failed pick fail the test with its reason.
  if (!o) throw std::runtime_error(o.error().Text());
  return o->first;
}

// The request the first write sends, split at its blank line, and the head bytes its URL carries.
struct request {
  std::string head, rest;
  size_t urlBytes;
};
request firstRequest(const obfs::ObfsPtr& o, const std::string& data) {
  auto w = sstest::wire([&](net::ConnPtr c) { return o->StreamConn(c); },
                        [&](net::ConnPtr c) { ASSERT_TRUE(await(c->Write(sstest::bytesOf(data)))); });
  request r;
  auto end = w.find("\r\n\r\n");
  r.head = w.substr(0, end + 4);
  r.rest = w.substr(end + 4);
  auto sp = r.head.find(' '), sp2 = r.head.find(' ', sp + 1);
  // The URL is a slash followed by three characters per byte. In "GET /%61%62%63 HTTP/1.1" the
  // spaces are at 3 and 14, so (14 - 3 - 2) / 3 = 3 bytes.
  r.urlBytes = (sp2 - sp - 2) / 3;
  return r;
}

TEST(SSRObfs, HTTPRequests) {
  obfs::Base b{"node.test", 8388, {}, 16, ""};
  auto simple = pick("http_simple", b);
  // With this Base, 110 bytes still fit into the URL as a whole, while one more byte makes the
  // obfs draw a head of 46 to 110 bytes and send the rest behind the blank line.
  const std::string d110(110, 'q'), d111(111, 'r');
  auto r = firstRequest(simple, d110);
  EXPECT_EQ(r.urlBytes, 110u);
  EXPECT_EQ(r.rest, "");
  EXPECT_TRUE(r.head.starts_with("GET /%71%71")) << r.head;
  EXPECT_NE(r.head.find("\r\nHost: node.test:8388\r\nUser-Agent: Mozilla/5.0 ("), std::string::npos) << r.head;
  EXPECT_TRUE(r.head.ends_with("DNT: 1\r\nConnection: keep-alive\r\n\r\n")) << r.head;
  std::set<size_t> heads;
  for (int i = 0; i < 60; ++i) {
    auto r2 = firstRequest(simple, d111);
    ASSERT_GE(r2.urlBytes, 46u);
    ASSERT_LE(r2.urlBytes, 110u);
    // Whatever head was drawn, URL and rest together must hold each byte of the write once.
    EXPECT_EQ(r2.urlBytes + r2.rest.size(), 111u);
    heads.insert(r2.urlBytes);
  }
  EXPECT_GT(heads.size(), 5u);

  // Before the "#" come the hosts to choose from, after it header lines that replace the default
  // ones. Their "\n" must go out as "\r\n", and User-Agent and DNT must be gone.
  obfs::Base custom{"node.test", 80, {}, 0, "a,b#h1: x\nh2: y"};
  std::set<std::string> hosts;
  // One host is chosen per request, so several requests are needed to meet both; the set must end
  // up with exactly these two.
  for (int i = 0; i < 30; ++i) {
    auto c = firstRequest(pick("http_post", custom), "abc");
    EXPECT_TRUE(c.head.starts_with("POST /%61%62%63 HTTP/1.1\r\nHost: ")) << c.head;
    auto h = c.head.substr(c.head.find("Host: ") + 6);
    hosts.insert(h.substr(0, h.find("\r\n")));
    EXPECT_TRUE(c.head.ends_with("\r\nh1: x\r\nh2: y\r\n\r\n")) << c.head;
    EXPECT_EQ(c.head.find("User-Agent"), std::string::npos);
    EXPECT_EQ(c.head.find("DNT"), std::string::npos);
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"a", "b"}));

  obfs::Base post{"node.test", 80, {}, 0, ""};
  auto p = firstRequest(pick("http_post", post), "abc");
  // Port 80 is left out of the Host line, unlike 8388 in the first request.
  EXPECT_NE(p.head.find("\r\nHost: node.test\r\n"), std::string::npos) << p.head;
  auto boundary = p.head.find("Content-Type: multipart/form-data; boundary=");
  ASSERT_NE(boundary, std::string::npos);
  // The text from "Content-Type" through "boundary=" is 44 characters, so the boundary itself must
  // be 32.
  EXPECT_EQ(p.head.find("\r\n", boundary) - boundary, 44u + 32u);
  EXPECT_EQ(obfs::UserAgents().size(), 250u);
}

// The HTTP reply's header is dropped; one that arrives without its blank line ends the stream.
TEST(SSRObfs, HTTPReplies) {
  obfs::Base b{"node.test", 80, {}, 0, ""};
  auto o = pick("http_simple", b);
  auto c = o->StreamConn(sstest::replay("HTTP/1.1 200 OK\r\nX: y\r\n\r\nbody bytes"));
  // Smaller than the 10-byte body, so what follows the header has to be kept and handed out over
  // several reads.
  std::vector<std::byte> buf(4);
  std::string got;
  for (;;) {
    auto r = await(c->Read(buf));
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  EXPECT_EQ(got, "body bytes");
  auto split = o->StreamConn(sstest::replay("HTTP/1.1 200 OK\r\n"));
  auto r = await(split->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));
}

// What the tests need from a ClientHello: the size of its extension block, of the server name and
// of the session ticket, and the session id, which this obfs uses as client id.
struct tlsHello {
  std::string wire;
  size_t extLen, nameLen, ticketLen;
  std::string clientID;
};

tlsHello parseHello(const std::string& w) {
  // Offsets follow the TLS layout: 5 bytes of record header, 4 of handshake header and 2 of
  // version put the random at 11. Its 32 bytes and a length byte put the session id at 44. The
  // extension block's length is at 108 and the first extension at 110.
  tlsHello h;
  h.wire = w;
  auto u = [&](size_t at) { return size_t(uint8_t(w[at])) << 8 | uint8_t(w[at + 1]); };
  h.clientID = w.substr(44, 32);
  h.extLen = u(108);
  h.nameLen = h.ticketLen = 0;
  for (size_t at = 110; at + 4 <= w.size();) {
    const size_t t = u(at), n = u(at + 2);
    // In server_name the name's length comes after 4 bytes of extension header, 2 of list length
    // and 1 of name type, hence the 7. Type 0x23 is the session ticket, whose whole body counts.
    if (t == 0) h.nameLen = u(at + 7);
    if (t == 0x23) h.ticketLen = n;
    at += 4 + n;
  }
  return h;
}

TEST(SSRObfs, TLSClientHello) {
  obfs::Base b{"node.test", 443, bytesOf("0123456789abcdef"), 0, ""};
  auto o = pick("tls1.2_ticket_auth", b);
  std::set<size_t> tickets;
  std::string id;
  for (int i = 0; i < 20; ++i) {
    auto w = sstest::wire([&](net::ConnPtr c) { return o->StreamConn(c); },
                          [](net::ConnPtr c) { ASSERT_TRUE(await(c->Write(sstest::bytesOf("data")))); });
    auto h = parseHello(w);
    EXPECT_EQ(h.nameLen, 9u);
    EXPECT_EQ(h.extLen, 81 + h.nameLen + h.ticketLen);
    // The hello is all that was sent: the written "data" is held back until the node has answered.
    EXPECT_EQ(w.size(), 110 + h.extLen);
    EXPECT_EQ(h.ticketLen % 16, 0u);
    EXPECT_GE(h.ticketLen, 128u);
    // Multiples of 16 from 128 to 384 allow 17 ticket lengths, so 20 hellos should show more than
    // two.
    EXPECT_LE(h.ticketLen, 384u);
    tickets.insert(h.ticketLen);
    // One client id for every connection of the outbound; the random's HMAC under the key and that id.
    if (i == 0) id = h.clientID;
    EXPECT_EQ(h.clientID, id);
    // The HMAC key is the outbound's key followed by the client id. It covers the first 22 bytes
    // of the random, and 10 bytes of the result fill the random's remaining places, 33 to 42.
    Bytes k = b.Key;
    k.insert(k.end(), id.begin(), id.end());
    auto mac = tools::HmacSHA1(k, std::span(reinterpret_cast<const uint8_t*>(w.data()) + 11, 22));
    EXPECT_EQ(w.substr(33, 10), std::string(mac.begin(), mac.begin() + 10));
  }
  EXPECT_GT(tickets.size(), 2u);
  // The param ends in a digit, and the hello must then carry an empty server name, although the
  // list also holds a host name.
  obfs::Base digit{"node.test", 443, bytesOf("0123456789abcdef"), 0, "cdn.test,10.0.0.1"};
  auto w = sstest::wire([&](net::ConnPtr c) { return pick("tls1.2_ticket_auth", digit)->StreamConn(c); },
                        [](net::ConnPtr c) { ASSERT_TRUE(await(c->Write(sstest::bytesOf("data")))); });
  auto h = parseHello(w);
  EXPECT_EQ(h.nameLen, 0u);
  // The extension stays in place with a 5-byte body: 2 of list length, 1 of name type and 2 of
  // name length, which is 0.
  EXPECT_EQ(w.substr(115, 4), socktest::bytes({0, 0, 0, 5}));
  EXPECT_EQ(h.extLen, 81 + h.ticketLen);
}

// After the handshake: a write of 5000 bytes in records of at most 4195, one of 2048 in one record; the data
// written before the node answered follows the finish flight.
TEST(SSRObfs, TLSRecordsAfterTheHandshake) {
  const Bytes key = bytesOf("0123456789abcdef");
  obfs::Base b{"node.test", 443, key, 0, ""};
  auto o = pick("tls1.2_ticket_auth", b);
  // Record sizes vary from run to run, so the limits are checked over several connections.
  for (int round = 0; round < 10; ++round) {
    auto [client, node] = socktest::pair();
    auto c = o->StreamConn(client);
    ASSERT_TRUE(await(c->Write(sstest::bytesOf("early"))));
    auto hdr = socktest::readN(node, 5);
    const size_t len = size_t(uint8_t(hdr[3])) << 8 | uint8_t(hdr[4]);
    auto hello = hdr + socktest::readN(node, len);
    const std::string id = hello.substr(44, 32);
    Bytes k = key;
    k.insert(k.end(), id.begin(), id.end());
    auto hmac10 = [&](const std::string& s) {
      auto m = tools::HmacSHA1(k, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      return std::string(m.begin(), m.begin() + 10);
    };
    // The node's answer, built by hand: 11 filler bytes, 22 for the random, its 10-byte MAC at
    // offset 33 and 30 more filler bytes. A last MAC covers the 73 bytes before it, which makes
    // 83.
    std::string sh(11, '\x16');
    const std::string random(22, 'r');
    sh += random + hmac10(random) + std::string(30, 'z');
    sh += hmac10(sh);
    std::vector<std::byte> rbuf(64);
    // The read must be running before the finish flight is awaited, because no other client call
    // here takes in the node's answer. It stays open until the node sends "ok" at the end of the
    // round.
    auto reading = socktest::start(c->Read(rbuf));
    socktest::send(node, sh);
    // The finish flight is 6 + 5 + 32 = 43 bytes, with a MAC in its last 10 over the 33 before.
    // The held-back "early" follows in a record of its own, 5 bytes of header and 5 of data.
    auto fin = socktest::readN(node, 43 + 5 + 5);
    EXPECT_EQ(fin.substr(0, 11), socktest::bytes({0x14, 3, 3, 0, 1, 1, 0x16, 3, 3, 0, 0x20}));
    EXPECT_EQ(fin.substr(33, 10), hmac10(fin.substr(0, 33)));
    EXPECT_EQ(fin.substr(43), socktest::bytes({0x17, 3, 3, 0, 5}) + "early");

    // Reads records until n data bytes have arrived and returns their sizes. If the client sent
    // fewer, readN would be left waiting for more. The init-capture gives the structured binding
    // an ordinary name, for compilers that cannot capture bindings directly.
    auto records = [&, &node = node](size_t n) {
      std::vector<size_t> sizes;
      for (size_t total = 0; total < n;) {
        auto h = socktest::readN(node, 5);
        EXPECT_EQ(h.substr(0, 3), socktest::bytes({0x17, 3, 3}));
        const size_t l = size_t(uint8_t(h[3])) << 8 | uint8_t(h[4]);
        EXPECT_EQ(socktest::readN(node, l).size(), l);
        sizes.push_back(l);
        total += l;
      }
      return sizes;
    };
    ASSERT_TRUE(await(c->Write(sstest::bytesOf(std::string(5000, 'a')))));
    auto s5000 = records(5000);
    EXPECT_GE(s5000.size(), 2u);
    for (auto s : s5000) EXPECT_LE(s, 4195u);
    ASSERT_TRUE(await(c->Write(sstest::bytesOf(std::string(2048, 'b')))));
    EXPECT_EQ(records(2048), std::vector<size_t>{2048});

    // The waiting read must return just the record's 2 data bytes, without the handshake answer or
    // the 5-byte header.
    socktest::send(node, socktest::bytes({0x17, 3, 3, 0, 2}) + "ok");
    auto got = reading.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, 2u);
    c->Close();
    node->Close();
  }
}

}  // namespace
}  // namespace korvel::ssr::codectest
