// The Trojan wire format over a loopback TCP pair: the key as sha224sum prints it, the request header, UDP
// frames split at 8192 bytes, the reader's refusals and the packet connection's pieces.
#include "korvel/transport/trojan/trojan.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "tests/korvel/transport/peer.h"
#include "tests/support/shell.h"

namespace korvel::trojan {
namespace {

// The comma operator runs both OpenSSL calls for their effect and yields true, which lets a
// global's initialiser do the set-up before any test starts.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using socktest::bytes;
using socktest::readN;
using socktest::send;

// This view and the next borrow the string's memory, so the string has to outlive the call that
// uses them. A temporary lasts until the end of the full expression, await included.
std::span<const std::byte> asBytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::span<const uint8_t> asU8(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Type 1, four address bytes, then the port in big-endian order: 0x1F90 is 31 * 256 + 144 = 8080.
// Seven bytes in all.
const std::string kV4 = bytes({1, 10, 0, 0, 7, 0x1F, 0x90});  // 10.0.0.7:8080

TEST(TrojanKey, AsSha224sumPrintsIt) {
  for (const std::string password : {"", "secret pass", "пароль"}) {
    SCOPED_TRACE(password);
    // printf adds no newline, which would change the hash, and cut drops the file-name column. The
    // single quotes keep the space, so a password here cannot contain a quote itself.
    auto r = testsupport::sh("printf '%s' '" + password + "' | sha224sum | cut -d' ' -f1");
    EXPECT_EQ(Key(password) + "\n", r.out);
    EXPECT_EQ(Key(password).size(), KeyLength);
  }
}

TEST(TrojanHeader, KeyCommandAddressAndLineEnds) {
  auto [a, b] = socktest::pair();
  // A host name is type 3, a length byte, the name and the port: 1 + 1 + 6 + 2 = 10 bytes.
  const std::string name = bytes({3, 6}) + "a.test" + bytes({0, 80});
  ASSERT_FALSE(socktest::await(WriteHeader(*a, Key("pw"), CommandUDP, asU8(name))));
  // The key is 56 hex digits for the 28 bytes of SHA-224, so this header is 56 + 2 + 1 + 10 + 2 =
  // 71 bytes.
  EXPECT_EQ(readN(b, 56 + 2 + 1 + name.size() + 2), Key("pw") + "\r\n" + bytes({3}) + name + "\r\n");
}

TEST(TrojanFrames, LongPayloadsSplitAt8192) {
  struct tc {
    size_t n;
    std::vector<size_t> frames;
  };
  // An empty payload still makes one frame of length 0. For 20000 bytes, two full frames leave
  // 20000 - 16384 = 3616.
  for (const auto& c : {tc{0, {0}}, tc{8192, {8192}}, tc{8193, {8192, 1}}, tc{20000, {8192, 8192, 3616}}}) {
    SCOPED_TRACE(c.n);
    auto [a, b] = socktest::pair();
    std::string payload(c.n, '\0');
    // Steps of 7 go through all 256 byte values before repeating, so a small shift in the data
    // shows.
    for (size_t i = 0; i < c.n; ++i) payload[i] = static_cast<char>(i * 7);
    auto [n, err] = socktest::await(WritePacket(*a, asU8(kV4), asBytes(payload)));
    ASSERT_FALSE(err);
    // The count covers payload only, not the frame headers.
    EXPECT_EQ(n, c.n);
    size_t off = 0;
    for (size_t len : c.frames) {
      // Each frame repeats the address and carries its own length, high byte first: 8192 is 0x20
      // 0x00.
      EXPECT_EQ(readN(b, kV4.size() + 4), kV4 + bytes({int(len >> 8), int(len & 0xFF), '\r', '\n'}));
      EXPECT_EQ(readN(b, len), payload.substr(off, len));
      off += len;
    }
  }
}

TEST(TrojanFrames, ReaderRefusals) {
  struct tc {
    const char* name;
    std::string wire;
    size_t buf;
    std::string err;
  };
  // A complete header announcing three payload bytes, for the cases to cut or extend.
  const std::string head = kV4 + bytes({0, 3, '\r', '\n'});
  // Each case stops the reader at a different stage. 0x2001 is 8193, one above the frame limit.
  // The longest address is 1 + 1 + 255 + 2 = 259 bytes, and a buffer below that is refused even
  // though this address takes seven.
  const std::vector<tc> cases = {
      {"announces 8193", kV4 + bytes({0x20, 0x01, '\r', '\n'}), 300, "packet invalid"},
      {"domain address", bytes({3, 1, 'a', 0, 53, 0, 1, '\r', '\n', 'x'}), 300, "parse addr error"},
      {"buffer under 259", head + "abc", 258, "read addr error"},
      {"unknown address type", bytes({9, 1, 2, 3}), 300, "read addr error"},
      {"cut length", kV4 + bytes({0}), 300, "read length error"},
      {"cut crlf", kV4 + bytes({0, 3, '\r'}), 300, "read crlf error"},
      {"cut payload", head + "ab", 300, "read packet error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socktest::pair();
    send(a, c.wire);
    // Ends the stream after the bytes sent, so a cut frame is reported instead of waiting for
    // more.
    a->CloseWrite();
    std::vector<std::byte> buf(c.buf);
    auto r = socktest::await(ReadPacket(*b, buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(TrojanPacketConn, ALongFrameComesInPiecesWithItsAddress) {
  auto [a, b] = socktest::pair();
  std::string big(1000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto w = NewPacketConn(a);
  ASSERT_TRUE(socktest::await(w->WriteTo(asBytes(big), HostPort(IP::V4(10, 0, 0, 7), 8080))));
  ASSERT_TRUE(socktest::await(w->WriteTo(asBytes(std::string("next")), HostPort(IP::V4(10, 0, 0, 8), 53))));
  ASSERT_TRUE(socktest::await(w->WriteTo({}, HostPort(*IP::Parse("2001:db8::1"), 5353))));
  auto r = NewPacketConn(b);
  std::vector<std::byte> buf(300);
  std::string got;
  // The 1000 bytes arrive as one frame, and a buffer of 300 takes them in four reads. The address
  // must be remembered between reads, as only the first one meets it on the wire.
  for (size_t want : {300, 300, 300, 100}) {
    auto p = socktest::await(r->ReadFrom(buf));
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->first, want);
    EXPECT_EQ(p->second.String(), "10.0.0.7:8080");
    got += str(std::span(buf).first(p->first));
  }
  EXPECT_EQ(got, big);
  // With the remainder used up, this read takes a new header and with it the new address.
  auto next = socktest::await(r->ReadFrom(buf));
  ASSERT_TRUE(next);
  EXPECT_EQ(str(std::span(buf).first(next->first)), "next");
  EXPECT_EQ(next->second.String(), "10.0.0.8:53");
  auto empty = socktest::await(r->ReadFrom(buf));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 0u);
  EXPECT_EQ(empty->second.String(), "[2001:db8::1]:5353");
}

TEST(TrojanPacketConn, WaitReadFromHandsOutPooledDatagrams) {
  auto [a, b] = socktest::pair();
  // Three frames in one go: three bytes, an empty one, and a header announcing 8193 bytes.
  send(a, kV4 + bytes({0, 3, '\r', '\n'}) + "abc" + kV4 + bytes({0, 0, '\r', '\n'}) + kV4 +
              bytes({0x20, 0x01, '\r', '\n'}));
  auto r = NewPacketConn(b);
  auto p = socktest::await(r->WaitReadFrom());
  ASSERT_FALSE(p.err);
  EXPECT_EQ(str(p.data), "abc");
  EXPECT_TRUE(p.put);
  EXPECT_EQ(p.addr.String(), "10.0.0.7:8080");
  // Gives the buffer back, so the data has to be compared before this call and not touched after
  // it.
  p.put();
  auto empty = socktest::await(r->WaitReadFrom());
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.data.empty());
  // An empty datagram holds no buffer, so callers must test put before calling it.
  EXPECT_FALSE(empty.put);
  EXPECT_EQ(empty.addr.String(), "10.0.0.7:8080");
  auto bad = socktest::await(r->WaitReadFrom());
  EXPECT_EQ(bad.err.Text(), "packet invalid");
  EXPECT_FALSE(bad.put);

  // A fresh pair, because the first stream ends in a refused frame.
  auto [c, d] = socktest::pair();
  send(c, bytes({3, 1, 'a', 0, 53, 0, 1, '\r', '\n', 'x'}));
  EXPECT_EQ(socktest::await(NewPacketConn(d)->WaitReadFrom()).err.Text(), "parse addr error");
}

}  // namespace
}  // namespace korvel::trojan
