// The KCP tunnel's pieces against fixed vectors and Python's own codecs (key derivation, Snappy framing), its
// settings, FEC recovery, and a stream through two sessions on loopback UDP that drops every 7th datagram.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/log/log.h"
#include "korvel/transport/kcptun/crypt.h"
#include "korvel/transport/kcptun/fec.h"
#include "korvel/transport/kcptun/kcp.h"
#include "korvel/transport/kcptun/kcptun.h"
#include "korvel/transport/kcptun/session.h"
#include "korvel/transport/kcptun/snappy.h"
#include "tests/support/await.h"
#include "tests/support/log_lines.h"
#include "tests/support/netem_path.h"
#include "tests/support/peer_process.h"
#include "tests/support/shell.h"

namespace korvel::kcptun {
namespace {

using testsupport::await;

// Reads two hex digits per step. On a space it steps back one, so that the loop's own step of two
// lands just past it: in "ab cd" the space at index 2 gives 1, then 3, where "cd" starts. A single
// digit left over at the end is dropped.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      i--;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  // Two digits and the terminating NUL that snprintf writes after them.
  char t[3];
  for (auto c : b) {
    std::snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s;
}

TEST(Kcptun, SheetVectors) {
  const auto k = DeriveKey("it's a secrect");
  EXPECT_EQ(hex(k), "25d7d7bd51050742d8d791f2b653c6c8b2366b7e25a124cf7a2e12eaf4ffa444");
  // The engine's first PUSH, as it leaves the output function.
  std::vector<uint8_t> sent;
  // The callback copies the bytes out of the span and keeps just the latest output, so the checks
  // below see what Flush sent last.
  Kcp kcp(0x01020304, [&](std::span<const uint8_t> b) { sent.assign(b.begin(), b.end()); });
  // The conversation number, the receive window and the clock given to Flush all go into the
  // segment header. Changing one of them invalidates the expected bytes, their checksum and the
  // sealed datagram below together.
  kcp.SetWndSize(128, 128);
  const std::string hello = "hello";
  kcp.Send(std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5));
  kcp.Flush(1000);
  EXPECT_EQ(hex(sent), "0403020151008000e803000000000000000000000500000068656c6c6f");
  EXPECT_EQ(CRC32(sent), 0x48a08bdeu);
  // The sheet's aes-128 datagram opens to that segment.
  auto block = NewBlockCrypt("aes-128", k);
  // 49 bytes for the 29-byte segment, so the wrapping adds 20. The payload comes back as a span
  // and not as a vector of its own, so the buffer given to Open is kept until the comparison is
  // done.
  auto d = unhex("ddd7e0a7981ba3e2a7f6d51f2a2663188bab5a1fee1bcad29f446b40bc8245bc117786e008a051e6f0443478099cf9a0f1");
  std::span<uint8_t> payload;
  ASSERT_TRUE(block->Open(d, &payload));
  EXPECT_EQ(hex(payload), hex(sent));
  // Snappy framing of "hello".
  EXPECT_EQ(hex(SnappyFrames(std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5), true)),
            "ff060000734e61507059010900" "00bb1f1c1968656c6c6f");
}

TEST(Kcptun, EveryCryptRoundTripsAndRejectsTampering) {
  const auto k = DeriveKey("k");
  // 1337 is a multiple of neither 8 nor 16 (83 * 16 + 9), so a block cipher is left with a partial
  // last block to handle.
  std::vector<uint8_t> msg(1337);
  // A constant seed gives the same message on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (auto& b : msg) b = static_cast<uint8_t>(rng());
  for (std::string name : {"none", "aes", "aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish", "twofish",
                           "cast5", "3des", "tea", "xtea", "sm4", "xor"}) {
    SCOPED_TRACE(name);
    auto b = NewBlockCrypt(name, k);
    ASSERT_TRUE(b);
    auto d = b->Seal(msg);
    EXPECT_EQ(d.size(), msg.size() + b->Overhead());
    // "none" may leave the message readable and is exempt from this check alone: it still has to
    // keep to its stated overhead, round-trip and notice the flipped bit.
    if (name != "none") {
      // Looks for the first 64 message bytes anywhere in the sealed datagram. Random data of that
      // length does not turn up by chance, so a hit means the plaintext went out as it was.
      EXPECT_EQ(std::search(d.begin(), d.end(), msg.begin(), msg.begin() + 64), d.end());
    }
    // Open gets a copy because it takes a mutable buffer; the tampering below must start from the
    // sealed bytes as Seal returned them.
    auto copy = d;
    std::span<uint8_t> p;
    ASSERT_TRUE(b->Open(copy, &p));
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), msg);
    // The middle of the datagram lies in the message and not in the header: with 20 bytes of
    // overhead it is byte 678 of 1357. One flipped bit there has to be enough for a refusal.
    d[d.size() / 2] ^= 1;
    EXPECT_FALSE(b->Open(d, &p));
  }
  // Unlike "none", "null" yields no cipher object at all, so a caller has to expect a null pointer
  // for it.
  EXPECT_EQ(NewBlockCrypt("null", k), nullptr);
}

TEST(Kcptun, KeyDerivationMatchesPython) {
  auto py = testsupport::sh(
      "/usr/bin/python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1', b'my own passkey', b'kcp-go', 4096, "
      "32).hex())\"");
  // print ends its output with a newline, which the hex string needs as well before the two can be
  // equal.
  EXPECT_EQ(hex(DeriveKey("my own passkey")) + "\n", py.out);
}

TEST(Kcptun, SnappyFramesInteroperateWithPython) {
  // 200 KiB of compressible text: several 64 KiB chunks, compressed ones among them.
  std::string text;
  // The number wraps at 97, so the text repeats every 2124 bytes (ten lines of 21 and 87 of 22). A
  // match is therefore found well within one 64 KiB chunk.
  for (int i = 0; text.size() < 200 * 1024; i++) text += "line " + std::to_string(i % 97) + " of the stream\n";
  // The process number keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("kcp-snappy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ours = (dir / "ours.sz").string(), theirs = (dir / "theirs.sz").string(),
                    plain = (dir / "plain.txt").string();
  auto frames = SnappyFrames(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
  // Chunks stored uncompressed would make the output larger than the text, so less than half the
  // size proves that compressed chunks were written.
  EXPECT_LT(frames.size(), text.size() / 2);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // Python opens the file. The two files written below rely on the same thing.
  std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(frames.data()),
                                              static_cast<std::streamsize>(frames.size()));
  std::ofstream(plain, std::ios::binary) << text;
  // Debian's module computes its CRC in C code that Python 3.11 refuses: the script supplies its own.
  const std::string py = (dir / "frames.py").string();
  // The replacement checksum is a table-driven CRC-32C with the reflected polynomial, and it has
  // to be put into the module before either stream function runs. With "-d" the script
  // decompresses; any other first argument compresses.
  std::ofstream(py) << R"(import sys, snappy.snappy as s
T = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    T.append(c)
def crc(d):
    c = 0xffffffff
    for b in d:
        c = (c >> 8) ^ T[(c ^ b) & 0xff]
    return c ^ 0xffffffff
s._crc32c = crc
src, dst = open(sys.argv[2], 'rb'), open(sys.argv[3], 'wb')
(s.stream_decompress if sys.argv[1] == '-d' else s.stream_compress)(src, dst)
dst.close()
)";
  // The commands are chained with &&, so "same" is printed only if Python decoded our frames and
  // cmp found no difference. One comparison of the output thus covers each step.
  auto dec = testsupport::sh("/usr/bin/python3 " + py + " -d " + ours + " " + (dir / "back.txt").string() +
                             " && cmp " + plain + " " + (dir / "back.txt").string() + " && echo same");
  EXPECT_EQ(dec.out, "same\n");
  auto enc = testsupport::sh("/usr/bin/python3 " + py + " -c " + plain + " " + theirs + " && echo ok");
  // Fatal, unlike the check before it: the rest of the test reads the file this command writes.
  ASSERT_EQ(enc.out, "ok\n");
  std::ifstream in(theirs, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  // The reader and the output live outside the loop, since a chunk cut off by one piece is
  // completed by a later one and the text gathers across calls.
  SnappyReader r;
  std::vector<uint8_t> out;
  // Fed in odd pieces, as a stream arrives.
  for (size_t off = 0; off < got.size(); off += 777) {
    ASSERT_FALSE(r.Feed(std::span(got).subspan(off, std::min<size_t>(777, got.size() - off)), out));
  }
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
  std::filesystem::remove_all(dir);
}

TEST(Kcptun, SnappyReaderRefusesCorruptStreams) {
  const std::string hello = "hello";
  auto good = SnappyFrames(std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5), true);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"crc", [](auto& f) { f.back() ^= 1; }},
      {"no identifier", [](auto& f) { f.erase(f.begin(), f.begin() + 10); }},
      {"reserved unskippable", [](auto& f) { f[10] = 0x02; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copy and gets a new reader, so that neither damage nor reader state
    // carries over.
    auto f = good;
    c.spoil(f);
    SnappyReader r;
    std::vector<uint8_t> out;
    EXPECT_TRUE(r.Feed(f, out));
  }
  // Skippable and padding chunks are passed over.
  auto f = good;
  // Each chunk is a type, a three-byte little-endian length and a body: 0x80 with the two bytes 9
  // 9, then 0xfe with a single zero. They go in behind the identifier, which has to stay first.
  const uint8_t skip[] = {0x80, 2, 0, 0, 9, 9, 0xfe, 1, 0, 0, 0};
  f.insert(f.begin() + 10, std::begin(skip), std::end(skip));
  SnappyReader r;
  std::vector<uint8_t> out;
  EXPECT_FALSE(r.Feed(f, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
}

TEST(Kcptun, Settings) {
  struct Case {
    const char* name;
    Config in;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"fast2 wins over interval", [] { Config c; c.Mode = "fast2"; c.Interval = 100; return c; }(),
       [](const Config& c) {
         EXPECT_EQ(c.Interval, 20);
         EXPECT_EQ(c.NoDelay, 1);
       }},
      {"manual keeps its values",
       [] { Config c; c.Mode = "manual"; c.NoDelay = 1; c.Interval = 0; c.Resend = 3; return c; }(),
       [](const Config& c) {
         EXPECT_EQ(c.NoDelay, 1);
         EXPECT_EQ(c.Interval, 50);
         EXPECT_EQ(c.Resend, 3);
         EXPECT_EQ(c.NoCongestion, 0);
       }},
      {"defaults", Config{},
       [](const Config& c) {
         EXPECT_EQ(c.Key, "my own passkey");
         EXPECT_EQ(c.Crypt, "aes");
         EXPECT_EQ(c.DataShard, 10);
         EXPECT_EQ(c.ParityShard, 3);
         EXPECT_EQ(c.Interval, 30);
         EXPECT_EQ(c.SmuxVer, 1);
       }},
  };
  // Not const: FillDefaults changes the case's settings in place before the check looks at them.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.in.FillDefaults();
    c.check(c.in);
  }
  {
    // The capture has to exist before FillDefaults runs, since that is where the message is
    // logged.
    tarvolen::test::logLines lines;
    Config c;
    c.SmuxVer = 3;
    c.FillDefaults();
    // A version that is too high is lowered to 2, the highest, and does not fall back to the
    // default of 1. The log names the value as it was given.
    EXPECT_EQ(c.SmuxVer, 2);
    EXPECT_TRUE(lines.Has("unsupported smux version: 3"));
  }
  {
    tarvolen::test::logLines lines;
    Config c;
    // Only the expiry is set, so it is compared with the scavenge time left at its default, which
    // is longer than 60.
    c.AutoExpire = 60;
    c.FillDefaults();
    EXPECT_TRUE(
        lines.Has("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth."));
    EXPECT_TRUE(lines.Has("Try limiting scavengettl to a smaller value."));
  }
  Config unknown;
  // An unknown cipher name is not an error: once the block is made, the settings say "aes" and the
  // block has the usual header. The name is read after NewBlock, when both steps that could
  // replace it are done.
  unknown.Crypt = "rot13";
  unknown.FillDefaults();
  auto b = unknown.NewBlock();
  EXPECT_EQ(unknown.Crypt, "aes");
  EXPECT_EQ(b->Overhead(), kCryptHeader);
  // In both pairs the timeout is three times the interval: 40 gives 120 and 10 gives 30. The
  // result must also pass the multiplexer's own check.
  for (auto [keepalive, timeout] : {std::pair{40, 120}, std::pair{10, 30}}) {
    Config c;
    c.KeepAlive = keepalive;
    c.FillDefaults();
    auto m = SmuxConfigOf(c);
    EXPECT_EQ(m.KeepAliveInterval, std::chrono::seconds(keepalive));
    EXPECT_EQ(m.KeepAliveTimeout, std::chrono::seconds(timeout));
    EXPECT_FALSE(mux::VerifySmuxConfig(m));
  }
  // One above the upper limit and one below zero. New itself refuses them, before a socket or a
  // session is involved.
  for (int64_t conn : {65536, -1}) {
    Config c;
    c.Conn = conn;
    auto cl = Client::New(c);
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().Text(), "kcptun: conn " + std::to_string(conn) + " out of range 1-65535");
  }
}

TEST(Kcptun, FecRebuildsLostDataShards) {
  FecEncoder enc(10, 3);
  FecDecoder dec(10, 3);
  std::vector<std::vector<uint8_t>> packets, sent;
  for (int i = 0; i < 10; i++) {
    // Lengths run from 30 to 183 and each packet has its own fill byte. A rebuilt shard with the
    // wrong length or taken from the wrong place therefore does not compare equal.
    std::vector<uint8_t> kcp(30 + i * 17, static_cast<uint8_t>(i + 1));
    sent.push_back(kcp);
    for (auto& p : enc.Encode(kcp)) packets.push_back(std::move(p));
  }
  // One data packet for each of the ten inputs, plus three parity packets once the group of ten is
  // full.
  ASSERT_EQ(packets.size(), 13u);
  // Three data shards lost: the three parity shards bring them back.
  std::vector<std::vector<uint8_t>> got;
  for (size_t i = 0; i < packets.size(); i++) {
    // The lost shards are the shortest (30 bytes), one from the middle (98) and the longest (183),
    // so padding has to be removed as well as data restored.
    if (i == 0 || i == 4 || i == 9) continue;
    for (auto& [k, regular] : dec.Decode(packets[i])) got.push_back(k);
  }
  // Rebuilt shards come out only when enough parity has arrived, later than their neighbours, so
  // order is left out of the comparison.
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
  // A fourth loss is beyond repair, and garbage yields nothing.
  FecDecoder dec2(10, 3);
  size_t n = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    if (i == 0 || i == 1 || i == 4 || i == 9) continue;
    n += dec2.Decode(packets[i]).size();
  }
  // Nine shards arrive where ten are needed, so nothing is rebuilt. The six surviving data shards
  // are still handed on.
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(dec2.Decode(std::vector<uint8_t>{1, 2, 3, 4, 0xf1, 0, 0xff, 0xff}).empty());
}

// A UDP socket that drops every nth datagram it sends.
class lossyPacketConn final : public net::PacketConn {
 public:
  lossyPacketConn(net::PacketConnPtr pc, int every) : pc_(std::move(pc)), every_(every) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    // The copy sits in the coroutine's frame and keeps the socket alive through the wait, even if
    // this object goes first.
    auto pc = pc_;
    co_return co_await pc->ReadFrom(b);
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    auto pc = pc_;
    // A dropped datagram is reported as fully sent, just as a network loses it without telling the
    // sender. With 7 the 7th, 14th and so on vanish. The counter is atomic because writes may come
    // from different threads.
    if (++n_ % every_ == 0) co_return b.size();
    co_return co_await pc->WriteTo(b, to);
  }
  Error Close() override {
    closed = true;
    return pc_->Close();
  }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  // Lets a test see that the owner closed this socket, without touching the socket itself.
  std::atomic<bool> closed{false};

 private:
  net::PacketConnPtr pc_;
  int every_;
  std::atomic<int> n_{0};
};

// Collects until at least the wanted count is there, or the stream ends or fails. The caller
// cannot tell these apart from the return value and has to compare lengths.
net::Task<std::string> readAll(net::ConnPtr c, size_t want) {
  std::string got;
  std::vector<std::byte> buf(65536);
  while (got.size() < want) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

// Streams over two client sessions to an own server over loopback with loss; the server echoes.
TEST(Kcptun, StreamsThroughLossyLoopback) {
  for (std::string crypt : {"aes", "null"}) {
    for (int smux : {1, 2}) {
      SCOPED_TRACE(crypt + " smux " + std::to_string(smux));
      Config c;
      c.Crypt = crypt;
      c.SmuxVer = smux;
      c.Conn = 2;
      c.Mode = "fast3";
      auto server = Server::New(c);
      auto spc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
      ASSERT_TRUE(spc);
      net::PacketConnPtr serverSock = std::make_shared<lossyPacketConn>(*spc, 7);
      // Port 0 let the system choose, so the real address is read back here for the client's dial.
      const HostPort at = (*spc)->LocalAddr();
      auto served = testsupport::start(server->Serve(serverSock, [](net::ConnPtr st) -> net::Task<void> {
        std::vector<std::byte> buf(16384);
        for (;;) {
          auto r = co_await st->Read(buf);
          if (!r) break;
          if (!co_await st->Write(std::span(buf).first(*r))) break;
        }
        st->Close();
      }));
      auto client = Client::New(c);
      ASSERT_TRUE(client);
      std::vector<std::shared_ptr<lossyPacketConn>> socks;
      // Guards the list of sockets, as a dial may run on another thread than the test.
      std::mutex mu;
      DialFunc dial = [&](ContextPtr) -> net::Task<Result<std::pair<net::PacketConnPtr, HostPort>>> {
        auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
        if (!pc) co_return Fail(pc.error());
        auto l = std::make_shared<lossyPacketConn>(*pc, 7);
        {
          std::lock_guard lk(mu);
          socks.push_back(l);
        }
        co_return std::pair<net::PacketConnPtr, HostPort>(l, at);
      };
      std::string data(3 << 20, '\0');
      std::mt19937 rng(5);
      for (auto& ch : data) ch = static_cast<char>(rng());
      std::vector<net::ConnPtr> streams;
      for (int i = 0; i < 3; i++) {
        auto st = await((*client)->OpenStream(Context::Background(), dial));
        ASSERT_TRUE(st) << st.error().Text();
        streams.push_back(*st);
      }
      // Streams alternate between the two sessions.
      EXPECT_EQ(socks.size(), 2u);
      EXPECT_EQ((*client)->NumSessions(), 2u);
      // The reader starts before the write is awaited. The server echoes as it reads, so with
      // nobody taking the echoes full windows could stall both directions before all 3 MiB are
      // sent.
      auto echoed = testsupport::start(readAll(streams[0], data.size()));
      auto w = await(streams[0]->Write(std::as_bytes(std::span(data))));
      ASSERT_TRUE(w);
      // Compared as a bool, so that a failure does not print megabytes of random bytes.
      EXPECT_TRUE(echoed.get() == data);
      // Close: the idle session goes at once, the busy ones when their streams end.
      streams[0]->Close();
      streams[2]->Close();
      (*client)->Close();
      EXPECT_TRUE(socks[0]->closed.load());
      EXPECT_FALSE(socks[1]->closed.load());
      streams[1]->Close();
      EXPECT_TRUE(socks[1]->closed.load());
      // Closing the socket is what ends Serve, which then returns an error; the future would not
      // become ready otherwise.
      serverSock->Close();
      EXPECT_TRUE(served.get());
    }
  }
}

// Close fails a stream waiting for another's session to be made at once, not once that dial ends.
TEST(Kcptun, CloseFailsStreamsWaitingForASession) {
  using namespace std::chrono_literals;
  auto client = Client::New(Config{});
  ASSERT_TRUE(client);
  Chan<int> release(0);
  std::atomic<int> dials{0};
  DialFunc dial = [&](ContextPtr) -> net::Task<Result<std::pair<net::PacketConnPtr, HostPort>>> {
    ++dials;
    // The copy shares its state with the channel outside. Nothing is ever sent on it: the dial
    // stays blocked until the test closes the channel.
    auto ch = release;
    co_await ch.Recv();
    co_return Fail(Error("dial stopped"));
  };
  auto first = testsupport::start((*client)->OpenStream(Context::Background(), dial));
  // Waits up to about 5 s for the first dial to begin. Only then is there a session in the making
  // for the second stream to wait on.
  for (int i = 0; i < 5000 && dials.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(dials.load(), 1);
  auto second = testsupport::start((*client)->OpenStream(Context::Background(), dial));
  // Shows that the second stream really is waiting. Had it already failed here, the check after
  // Close would prove nothing.
  ASSERT_NE(second.wait_for(50ms), std::future_status::ready);
  (*client)->Close();
  // The dial is still blocked at this point, so a result within the limit can only come from
  // Close.
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << "the waiting stream waited for the dial";
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosedPipe());
  EXPECT_EQ(dials.load(), 1);
  // Lets the blocked dial return its error, so that the first stream can finish; this has to come
  // before its result is fetched.
  release.Close();
  EXPECT_FALSE(first.get());
}

// 10 MiB from a target behind kcptun-server in its namespace, through the own client on a path that loses 5 % of
// the datagrams each way, arrive exactly.
TEST(Kcptun, TenMiBThroughKcptunServerAtFivePercentLoss) {
  constexpr uint16_t kPort = 29900, kTarget = 18080;
  std::string why;
  auto path = testsupport::NetemPath::Make(why, kPort, "rate 100mbit delay 25ms loss 5%", 0.05);
  // Where the path cannot be set up the test is skipped, not failed.
  if (!path) GTEST_SKIP() << why;
  std::printf("path: %s\n", path->Describe().c_str());
  const auto dir = std::filesystem::temp_directory_path() / ("kcp-loss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "big.bin").string();
  std::string data(10u << 20, '\0');
  std::mt19937 rng(11);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::ofstream(file, std::ios::binary) << data;
  // The target sends the file to every connection and closes.
  testsupport::PeerProcess target({"ip", "netns", "exec", path->server, "/usr/bin/python3", "-c",
                                   "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,"
                                   "socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1'," + std::to_string(kTarget) +
                                   "))\ns.listen(4)\nwhile True:\n c,_=s.accept()\n c.sendall(open('" + file +
                                   "','rb').read())\n c.close()\n"});
  testsupport::PeerProcess server({"ip", "netns", "exec", path->server, "kcptun-server", "-t",
                                   "127.0.0.1:" + std::to_string(kTarget), "-l",
                                   path->serverIP + ":" + std::to_string(kPort), "--key", "k", "--crypt", "aes",
                                   "--mode", "fast3", "--quiet"});
  Config c;
  // Key and cipher must agree with the server's command line. The cipher is not set here because
  // its default is already "aes".
  c.Key = "k";
  c.Mode = "fast3";
  auto client = Client::New(c);
  ASSERT_TRUE(client);
  const HostPort at(*IP::Parse(path->dialIP), kPort);
  DialFunc dial = [&](ContextPtr) -> net::Task<Result<std::pair<net::PacketConnPtr, HostPort>>> {
    net::PacketConnPtr sock;
    // A socket belongs to the network namespace it was created in, so only its creation has to run
    // there; afterwards other threads can use it.
    testsupport::NetemPath::In(path->client, [&] {
      if (auto pc = net::ListenUDP(HostPort(*IP::Parse("0.0.0.0"), 0))) sock = *pc;
    });
    if (!sock) co_return Fail(Error("no socket in the client namespace"));
    co_return std::pair<net::PacketConnPtr, HostPort>(sock, at);
  };
  // The tools may still be starting: a stream that ends at once is tried again.
  std::string got;
  const auto started = std::chrono::steady_clock::now();
  // Opening a stream can succeed before the server listens, as UDP needs no answer to dial. Each
  // attempt starts over with an empty result, since the target sends the whole file to each
  // connection.
  for (int attempt = 0; attempt < 20 && got.size() < data.size(); attempt++) {
    auto st = await((*client)->OpenStream(Context::Background(), dial));
    ASSERT_TRUE(st) << st.error().Text();
    (*st)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(120));
    got = await(readAll(*st, data.size()));
    (*st)->Close();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Includes failed attempts and the pauses between them, so it is an upper bound for the transfer
  // itself.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu bytes in %.1f s\n", got.size(), secs);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the body arrived altered";
  (*client)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::kcptun
