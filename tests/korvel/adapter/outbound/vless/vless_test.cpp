// The "vless" outbound: what its options build, the bytes it puts on the wire (checked by a capturing peer),
// and a running kernel fetching through it from Debian's v2ray over each transport both speak.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "korvel/adapter/outbound/vless.h"
#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/common/utils/maphash.h"
#include "korvel/component/resolver/host.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/transport/vless/encryption/encryption.h"
#include "korvel/transport/vless/vision/vision.h"
#include "korvel/transport/vless/vless.h"
#include "tests/support/await.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace korvel::outbound::vless_test {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::lowFreePort;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Dereferences the result unchecked, so the text must be valid YAML.
structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

// The extra options are spliced in behind the uuid, so a non-empty text has to start with a comma.
// Decoding errors and constructor errors come back through the same Result. The default port 1
// serves tests that only build and never dial.
Result<std::shared_ptr<Vless>> build(const std::string& more, uint16_t port = 1) {
  VlessOption o;
  auto e = entry("{name: v, type: vless, server: 127.0.0.1, port: " + std::to_string(port) +
                 ", uuid: " + std::string(kUUID) + more + "}");
  if (auto err = ProxyDecoder().Decode(e, &o)) return Fail(err);
  return NewVless(o);
}

// The Sec-WebSocket-Accept of a key.
std::string wsAccept(const std::string& key) {
  // RFC 6455 fixes this GUID: the accept value is the base64 of the SHA-1 over key and GUID, so
  // the 20 raw digest bytes become 28 characters. A client that checks the header drops the
  // connection on a mismatch.
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[20];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_sha1(), nullptr);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(d), n), Base64::Std);
}

// A peer that takes one connection and keeps what arrives until the client stops sending for a moment; with
// ws it answers a WebSocket upgrade first.
class Capture {
 public:
  // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket
  // already listens before the thread starts, so a client may connect as soon as the constructor
  // returns, even if accept has not run yet.
  explicit Capture(bool ws = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    th_ = std::thread([this, ws] {
      bool replied = false;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Half a second without data makes recv fail, which ends the loop. That is how the peer
      // decides the client has gone quiet while the connection is still open.
      timeval tv{0, 500000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char b[4096];
      for (;;) {
        ssize_t r = ::recv(c, b, sizeof b, 0);
        if (r <= 0) break;
        got_.append(b, static_cast<size_t>(r));
        // The upgrade request may arrive in pieces, so the search covers everything gathered so
        // far, and the flag keeps later data from triggering a second reply.
        if (ws && !replied && got_.find("\r\n\r\n") != std::string::npos) {
          replied = true;
          // 19 is the length of the header name with its colon and space, so the position lands on
          // the key itself, which runs to the next CRLF.
          auto at = got_.find("Sec-WebSocket-Key: ") + 19;
          const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: " + wsAccept(got_.substr(at, got_.find("\r\n", at) - at)) +
                                    "\r\n\r\n";
          ::send(c, reply.data(), reply.size(), 0);
        }
      }
      ::close(c);
    });
  }
  // If no client ever connected, the thread still sits in accept. Shutting the listening socket
  // down makes that call return, so the join below cannot hang.
  ~Capture() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Got may have joined the thread already, and joining twice would throw.
    if (th_.joinable()) th_.join();
  }
  uint16_t Port() const { return port_; }
  // Everything received, once the connection went quiet.
  std::string Got() {
    // Joining first is also what makes reading the buffer free of a data race, since the thread
    // appends to it until it ends.
    if (th_.joinable()) th_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
  // Written by the peer thread alone, and read only after that thread is joined.
  std::string got_;
};

constant::MetadataPtr meta(constant::NetWork n, IP ip, std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = n;
  m->DstIP = ip;
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Builds the string byte by byte, because a plain literal would be cut at its first zero and most
// expected headers contain zeros.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// What a TCP dial through the outbound sends once "hi" is written, with the entry's extra options.
std::string sent(const std::string& more, const constant::MetadataPtr& m, bool ws = false) {
  // Declared before the outbound and the connection, so it is destroyed after them and the port
  // stays open for the whole dial.
  Capture cap(ws);
  auto v = build(more, cap.Port());
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return {};
  auto c = await((*v)->DialContext(Context::Background(), m));
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return {};
  const std::string hi = "hi";
  EXPECT_TRUE(await((*c)->Write(std::as_bytes(std::span(hi)))));
  // Taken while the connection is still open: the capture ends by its silence timeout, so bytes
  // that a close might send are not part of the result.
  auto got = cap.Got();
  (*c)->Close();
  return got;
}

// The 16 raw bytes of the user id, as they stand in the request header.
const std::string kIDBytes = [] {
  auto u = utils::UUIDMap(kUUID);
  return std::string(reinterpret_cast<const char*>(u.bytes.data()), 16);
}();

// Building alone is under test here; no row opens a connection. A row with an error text expects
// the build to fail with that text somewhere in the message, and its two flags are then not looked
// at.
TEST(VlessOptions, FlowUDPFormAndNetworkChecks) {
  struct row {
    std::string more;
    std::string err;
    bool xudp, packetAddr;
  };
  // With no setting XUDP is on, and it also wins when both booleans are set. A packet-encoding
  // value overrides the booleans, so "packet" with xudp true still ends as packet addressing. An
  // unknown flow is reported by its first 16 characters, which is why the suffix -udp443 is
  // missing from the expected message.
  const row rows[] = {
      {"", "", true, false},
      {", packet-addr: true, xudp: true", "", true, false},
      {", packet-addr: true", "", false, true},
      {", packet-encoding: packetaddr", "", false, true},
      {", packet-encoding: packet, xudp: true", "", false, true},
      {", packet-encoding: xudp", "", true, false},
      {", flow: none", "", true, false},
      {", flow: xtls-rprx-vision-udp443", "", true, false},
      {", flow: xtls-rprx-visiom-udp443", "unsupported xtls flow type: xtls-rprx-visiom", false, false},
      {", network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {path: /d}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings", false, false},
      {", network: xhttp, xhttp-opts: {sc-max-each-post-bytes: 0}",
       "invalid sc-max-each-post-bytes: must be greater than zero", false, false},
      {", encryption: bogus", "invaild vless encryption value: bogus", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.more);
    auto v = build(r.more);
    if (!r.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().Text().find(r.err), std::string::npos) << v.error().Text();
      continue;
    }
    ASSERT_TRUE(v) << v.error().Text();
    // The flags are read from the outbound's own options, after the constructor has reduced the
    // different spellings to one UDP form.
    EXPECT_EQ((*v)->Option().XUDP, r.xudp);
    EXPECT_EQ((*v)->Option().PacketAddr, r.packetAddr);
    EXPECT_EQ((*v)->Type(), constant::AdapterType::Vless);
  }
  // The h2 host list: a placeholder when empty, a given one unchanged.
  auto h2 = build(", network: h2");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{std::string(kH2PlaceholderHost)});
  auto given = build(", network: h2, h2-opts: {host: [a.test, b.test]}");
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->Option().HTTP2Opts.Host, (std::vector<std::string>{"a.test", "b.test"}));
  // Through the kind registry, with a user id that is no UUID.
  auto* kind = Kinds<Builder>().Find("vless");
  ASSERT_NE(kind, nullptr);
  auto p = (*kind)(entry("{name: v, type: vless, server: 127.0.0.1, port: 1, uuid: x}"), BuildContext{});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Vless);
  EXPECT_TRUE((*p)->SupportUOT());
}

// The request is version 0, the 16 id bytes, an addons length of 0, the command, the port with its
// high byte first, an address type and the address. Port 443 is therefore 1, 0xbb. Type 1 is IPv4,
// 2 a name led by its length, and 3 IPv6.
TEST(VlessWire, RequestHeaderAndDestinations) {
  struct row {
    const char* what;
    constant::MetadataPtr m;
    std::string dst;  // command, port, address type and address
  };
  // With both a name and an address in the metadata the name is sent. An IPv4 address mapped into
  // IPv6 keeps its 16-byte form and type 3; it is not shortened to four bytes.
  const row rows[] = {
      {"ipv4", meta(constant::NetWork::TCP, IP::V4(10, 1, 2, 3), "", 443), bytes({1, 1, 0xbb, 1, 10, 1, 2, 3})},
      {"name over ip", meta(constant::NetWork::TCP, IP::V4(10, 1, 2, 3), "a.test", 80),
       bytes({1, 0, 80, 2, 6}) + "a.test"},
      {"mapped ipv6", meta(constant::NetWork::TCP, *IP::Parse("::ffff:10.1.2.3"), "", 80),
       bytes({1, 0, 80, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3})},
      // Neither a name nor an address: a name of length 0.
      {"empty", meta(constant::NetWork::TCP, IP(), "", 0), bytes({1, 0, 0, 2, 0})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The payload follows the header directly, with no length or separator between them.
    EXPECT_EQ(sent("", r.m), bytes({0}) + kIDBytes + bytes({0}) + r.dst + "hi");
  }
  // "none" is no flow; a flow goes out as the addons' flow field.
  EXPECT_EQ(sent(", flow: none", rows[0].m), bytes({0}) + kIDBytes + bytes({0}) + rows[0].dst + "hi");
  // UDP follows the metadata's network, while the second argument turns on Mux.
  auto d = parseVlessAddr(*rows[0].m, false);
  EXPECT_FALSE(d.UDP);
  auto u = parseVlessAddr(*meta(constant::NetWork::UDP, IP::V4(10, 1, 2, 3), "", 53), true);
  EXPECT_TRUE(u.UDP && u.Mux);
}

// What the first datagram of a UDP flow puts on the wire, with the entry's extra options.
std::string sentUDP(const std::string& more, const constant::MetadataPtr& m) {
  // Same lifetime rule as for TCP: the peer has to outlive the outbound and the packet connection.
  Capture cap;
  auto v = build(", udp: true" + more, cap.Port());
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return {};
  auto pc = await((*v)->ListenPacketContext(Context::Background(), m));
  EXPECT_TRUE(pc) << pc.error().Text();
  if (!pc) return {};
  const std::string q = "q";
  // The destination is read from the metadata after the listen call, because that call fills in
  // DstIP for a flow given only by host name.
  EXPECT_TRUE(await((*pc)->WriteTo(std::as_bytes(std::span(q)), HostPort(m->DstIP, m->DstPort))));
  auto got = cap.Got();
  (*pc)->Close();
  return got;
}

// The three forms share the header up to the command byte and differ after it. With packet
// addressing each datagram has a two-byte length first: 8 covers the address type, four address
// bytes, two port bytes and the one byte "q". The marker name before it is 25 characters long.
TEST(VlessWire, UDPForms) {
  const std::string head = bytes({0}) + kIDBytes + bytes({0});
  auto udp = meta(constant::NetWork::UDP, IP::V4(10, 1, 2, 3), "", 53);
  // XUDP: the multiplexing command without address, then a New frame with the target and the global id; a
  // source without port gets the all-zero id.
  const std::string xudpNew = bytes({0, 20, 0, 0, 1, 1, 2, 0, 53, 1, 10, 1, 2, 3});
  udp->SrcIP = IP::V4(127, 0, 0, 1);
  EXPECT_EQ(sentUDP("", udp), head + bytes({3}) + xudpNew + std::string(8, '\0') + bytes({0, 1}) + "q");
  udp->SrcPort = 5000;
  // The id is derived from the source address and port as text, so the same source gives the same
  // id and the expected bytes can be computed here.
  const auto id = utils::GlobalID("127.0.0.1:5000");
  EXPECT_EQ(sentUDP("", udp),
            head + bytes({3}) + xudpNew + std::string(reinterpret_cast<const char*>(id.data()), 8) + bytes({0, 1}) + "q");
  // Packet addressing: a UDP request for the marker name, port 443; each datagram leads with its address.
  EXPECT_EQ(sentUDP(", packet-addr: true", udp),
            head + bytes({2, 1, 0xbb, 2, 25}) + "sp.packet-addr.v2fly.arpa" + bytes({0, 8, 1, 10, 1, 2, 3, 0, 53}) + "q");
  // A flow to a host name is resolved first: the request carries the IP.
  trie::DomainTrie<resolver::HostValue> hosts;
  // Insert returns an error value, so false means the entry was stored.
  ASSERT_FALSE(hosts.Insert("udp.test", *resolver::NewHostValue({"127.0.0.1"})));
  resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(hosts)));
  auto named = meta(constant::NetWork::UDP, IP(), "udp.test", 53);
  auto got = sentUDP("", named);
  // The hosts table is global to the process. It is cleared before the checks so that later tests
  // do not resolve through it.
  resolver::SetHostsTable(nullptr);
  // The comparison stops before the four address bytes: the command plus ten frame bytes remain,
  // ending with address type 1. The address is checked through DstIP on the next line, which also
  // shows that the resolved IP is written back to the caller's metadata.
  EXPECT_EQ(got.substr(0, head.size() + 1 + xudpNew.size() - 4), head + bytes({3, 0, 20, 0, 0, 1, 1, 2, 0, 53, 1}));
  EXPECT_EQ(named->DstIP, IP::V4(127, 0, 0, 1));
}

TEST(VlessWire, VisionNeedsAnOuterSecureLayer) {
  // Vision refuses plain TCP: the flow was built from the longer text.
  Capture cap;
  auto v = build(", flow: xtls-rprx-vision-udp443", cap.Port());
  ASSERT_TRUE(v);
  // The build accepts the flow, so the refusal shows up only when a dial finds no TLS layer to
  // work on.
  auto c = await((*v)->DialContext(Context::Background(), meta(constant::NetWork::TCP, IP::V4(10, 0, 0, 1), "", 1)));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(vision::ErrNoOuterLayer())) << c.error().Text();
}

TEST(VlessWire, WebSocketHostAndUserAgent) {
  const auto m = meta(constant::NetWork::TCP, IP::V4(10, 0, 0, 1), "", 1);
  // Cutting at the blank line also drops the CRLF of the last header, and any payload behind it.
  auto head = [](const std::string& s) { return s.substr(0, s.find("\r\n\r\n")); };
  // Looks for the exact spelling at the start of a line; the 4 added to the name's length skips
  // the leading CRLF and the colon with its space. For the last header no CRLF follows, and the
  // huge count that results makes substr take the rest.
  auto header = [](const std::string& h, const std::string& name) {
    auto at = h.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string("<none>");
    at += name.size() + 4;
    return h.substr(at, h.find("\r\n", at) - at);
  };
  // Without a Host header: a random host and a browser user agent.
  const std::string plain = head(sent(", network: ws, ws-opts: {path: /p}", m, true));
  ASSERT_EQ(plain.rfind("GET /p HTTP/1.1", 0), 0u) << plain;
  EXPECT_NE(header(plain, "Host"), "127.0.0.1");
  EXPECT_NE(header(plain, "Host"), "<none>");
  EXPECT_NE(header(plain, "User-Agent").find("Mozilla"), std::string::npos) << plain;
  // With one (in any spelling), neither is touched.
  const std::string own = head(sent(", network: ws, ws-opts: {headers: {host: own.test}}", m, true));
  // The option was written in lower case, and the header still goes out as "Host" with its value
  // intact.
  EXPECT_EQ(header(own, "Host"), "own.test");
  EXPECT_EQ(header(own, "User-Agent").find("Mozilla"), std::string::npos) << own;
}

// The server name and the ALPN list of the first ClientHello a TLS dial through the outbound sends; "<none>"
// for an absent extension.
std::pair<std::string, std::string> clientHello(const std::string& more) {
  // A plain capture never answers, so what it collects is just the client's opening flight.
  Capture cap;
  auto v = build(more, cap.Port());
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return {};
  // Nothing answers: the dial ends with its context.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  // Runs in the background because the handshake waits for a server reply that never comes. The
  // capture is done after half a second of silence, well within the two seconds the dial is given.
  auto dial = testsupport::start((*v)->DialContext(ctx, meta(constant::NetWork::TCP, IP::V4(10, 0, 0, 1), "", 1)));
  const std::string h = cap.Got();
  dial.wait();
  cancel();
  std::pair<std::string, std::string> out{"<none>", "<none>"};
  // Reads past the end give 0, so a truncated hello yields wrong fields rather than an access
  // outside the string.
  auto u8 = [&](size_t i) { return i < h.size() ? size_t(uint8_t(h[i])) : 0; };
  auto u16 = [&](size_t i) { return u8(i) << 8 | u8(i + 1); };
  // 0x16 marks a TLS handshake record, and the handshake type 1 at offset 5 is a ClientHello.
  if (u8(0) != 0x16 || u8(5) != 1) return {"<no hello>", ""};
  // Skips the record header (5), handshake header (4), version (2) and random (32), which leaves
  // the position on the session id length.
  size_t at = 43;
  at += 1 + u8(at);   // session id
  at += 2 + u16(at);  // cipher suites
  at += 1 + u8(at);   // compression
  // The position is now on the two-byte length of the extension block; end is the offset just past
  // that block.
  const size_t end = at + 2 + u16(at);
  // Each extension has a two-byte type and a two-byte length before its body. Both bounds are
  // tested because the length claimed in the hello may exceed what was captured.
  for (at += 2; at + 4 <= end && at + 4 <= h.size();) {
    const size_t type = u16(at), len = u16(at + 2);
    const size_t body = at + 4;
    // Type 0 is the server name. Its body holds a list length (2), a name type (1) and a name
    // length (2), so the name starts at offset 5.
    if (type == 0 && len > 5) out.first = h.substr(body + 5, u16(body + 3));
    // Type 16 is ALPN: after a two-byte list length come names with one length byte each. The
    // bytes 2 "h2" 8 "http/1.1" are joined to "h2,http/1.1".
    if (type == 16) {
      std::string list;
      for (size_t p = body + 2; p < body + len && p < h.size(); p += 1 + u8(p)) {
        if (!list.empty()) list += ",";
        list += h.substr(p + 1, u8(p));
      }
      out.second = list;
    }
    at = body + len;
  }
  return out;
}

TEST(VlessWire, TLSNameAndALPN) {
  struct row {
    std::string more, name, alpn;
  };
  const row rows[] = {
      // No alpn: none offered; the server name is the server's host unless servername is set.
      {", tls: true", "<none>", "<none>"},
      {", tls: true, servername: node.test, alpn: [h2, http/1.1]", "node.test", "h2,http/1.1"},
      {", tls: true, network: h2", "<none>", "h2"},
      {", tls: true, network: grpc, servername: node.test", "node.test", "h2"},
      // WebSocket over TLS: http/1.1 alone; the name from servername, else from the Host header.
      {", tls: true, network: ws, ws-opts: {headers: {Host: front.test}}", "front.test", "http/1.1"},
      {", tls: true, network: ws, servername: node.test, ws-opts: {headers: {Host: front.test}}", "node.test",
       "http/1.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.more);
    auto [name, alpn] = clientHello(r.more);
    EXPECT_EQ(name, r.name);
    EXPECT_EQ(alpn, r.alpn);
  }
}

// The :authority of the first request a gRPC dial over cleartext HTTP/2 sends, and the server port.
std::pair<std::string, uint16_t> grpcAuthority(const std::string& more) {
  Capture cap;
  auto v = build(more, cap.Port());
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return {};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  // The outbound and the context are passed as parameters, not captured: parameters are kept in
  // the coroutine's frame, while the lambda object is gone once this statement ends.
  auto dial = testsupport::start([](std::shared_ptr<Vless> v, ContextPtr ctx) -> net::Task<bool> {
    auto c = co_await v->DialContext(ctx, meta(constant::NetWork::TCP, IP::V4(10, 0, 0, 1), "", 1));
    if (!c) co_return false;
    // The request goes out with the first write.
    const std::string hi = "hi";
    co_await (*c)->Write(std::as_bytes(std::span(hi)));
    co_return true;
  }(*v, ctx));
  const std::string h = cap.Got();
  dial.wait();
  cancel();
  (*v)->Close();
  // HPACK keeps a table for the whole connection. A new inflater starts with an empty one, which
  // fits because only the connection's first header block is decoded.
  nghttp2_hd_inflater* inf = nullptr;
  nghttp2_hd_inflate_new(&inf);
  std::string authority = "<none>";
  // The first 24 bytes are the HTTP/2 client preface. After that each frame has a nine-byte
  // header: a 24-bit length, type, flags and stream id.
  for (size_t at = 24; at + 9 <= h.size();) {
    const size_t len = size_t(uint8_t(h[at])) << 16 | size_t(uint8_t(h[at + 1])) << 8 | uint8_t(h[at + 2]);
    const uint8_t type = uint8_t(h[at + 3]), flags = uint8_t(h[at + 4]);
    // Type 1 is HEADERS. Frames before it, such as SETTINGS, are stepped over, and a frame that
    // was not captured whole is not decoded.
    if (type == 1 && at + 9 + len <= h.size()) {
      const auto* in = reinterpret_cast<const uint8_t*>(h.data() + at + 9);
      size_t n = len;
      // When the priority flag is set, five bytes of stream dependency and weight stand before the
      // header block and must not reach the inflater.
      if (flags & 0x20) in += 5, n -= 5;  // priority
      for (;;) {
        nghttp2_nv nv;
        int out = 0;
        // Each call returns the number of bytes it consumed and yields at most one header, so
        // input and remaining length move on by that number. The last argument says that no more
        // input follows for this block.
        auto r = nghttp2_hd_inflate_hd2(inf, &nv, &out, in, n, 1);
        if (r < 0) break;
        in += r;
        n -= size_t(r);
        if (out & NGHTTP2_HD_INFLATE_EMIT) {
          const std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
          if (name == ":authority") authority.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        }
        if (out & NGHTTP2_HD_INFLATE_FINAL) break;
        // No bytes consumed and no header produced means no progress, and without this exit the
        // loop would not end.
        if (r == 0 && !(out & NGHTTP2_HD_INFLATE_EMIT)) break;
      }
      // The first HEADERS frame is the request under test, so later frames are ignored.
      break;
    }
    at += 9 + len;
  }
  nghttp2_hd_inflate_del(inf);
  return {authority, cap.Port()};
}

TEST(VlessWire, GRPCAuthority) {
  // Without servername the authority is the whole server address, port included.
  auto [plain, port] = grpcAuthority(", network: grpc, grpc-opts: {grpc-service-name: gs}");
  // The capture's port differs from run to run, so the helper returns it along with the authority.
  EXPECT_EQ(plain, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(grpcAuthority(", network: grpc, servername: node.test, grpc-opts: {grpc-service-name: gs}").first,
            "node.test");
}

// The encryption layer under the request: a server instance opens what the outbound sends, once with a full
// handshake and, for a 0-RTT client, again without one.
TEST(VlessWire, EncryptionCarriesTheRequest) {
  // The server gets the private half of a new X25519 key and the outbound gets the public half,
  // both as raw 32-byte values in URL-safe base64.
  vless::encryption::Bytes priv(32);
  RAND_bytes(priv.data(), 32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  vless::encryption::Bytes pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  const auto m = meta(constant::NetWork::TCP, IP::V4(10, 1, 2, 3), "", 443);
  for (std::string rtt : {"1rtt", "0rtt"}) {
    SCOPED_TRACE(rtt);
    // One server instance and one outbound serve both rounds. They have to, because the second
    // 0-RTT dial relies on what the first handshake left behind on both sides.
    auto server = vless::encryption::NewServer("mlkem768x25519plus.native.600s." + EncodeBase64(priv, Base64::RawURL));
    ASSERT_TRUE(server && *server) << server.error().Text();
    auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    auto v = build(", encryption: mlkem768x25519plus.native." + rtt + "." + EncodeBase64(pub, Base64::RawURL),
                   (*l)->Addr().Port());
    ASSERT_TRUE(v) << v.error().Text();
    for (int round = 0; round < 2; ++round) {
      // The accepting side runs in the background because the client's dial needs its handshake
      // answered. Failures return as text naming the stage, so the comparison below shows where it
      // stopped.
      auto got = testsupport::start([](net::ListenerPtr l, std::shared_ptr<vless::encryption::ServerInstance> s)
                                        -> net::Task<std::string> {
        auto c = co_await l->Accept();
        if (!c) co_return "accept: " + c.error().Text();
        auto e = co_await s->Handshake(*c);
        if (!e) co_return "handshake: " + e.error().Text();
        std::string out;
        std::vector<std::byte> b(256);
        // 28 is the full message: 18 bytes of version, id and addons length, 8 of command, port
        // and IPv4 address, and the two bytes of "hi". A read may return only part of it, hence
        // the loop.
        while (out.size() < 28) {
          auto r = co_await (*e)->Read(b);
          if (!r) co_return "read: " + r.error().Text();
          out.append(reinterpret_cast<const char*>(b.data()), *r);
        }
        (*e)->Close();
        co_return out;
      }(*l, *server));
      auto c = await((*v)->DialContext(Context::Background(), m));
      ASSERT_TRUE(c) << c.error().Text();
      const std::string hi = "hi";
      ASSERT_TRUE(await((*c)->Write(std::as_bytes(std::span(hi)))));
      EXPECT_EQ(got.get(), bytes({0}) + kIDBytes + bytes({0, 1, 1, 0xbb, 1, 10, 1, 2, 3}) + "hi");
      (*c)->Close();
    }
    (*l)->Close();
    (*server)->Close();
  }
}

// Debian's v2ray with a VLESS inbound per transport, nginx and dnsmasq behind it.
class V2RayServer : public ::testing::Test {
 protected:
  static constexpr size_t kBig = 10u << 20;

  // Starts the web server, DNS server and proxy once for the whole suite. Files and ports have to
  // exist before the proxy's config is written, as the config contains the certificate paths and
  // one port per inbound.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("vless-out-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    big_.assign(kBig, '\0');
    // A fixed seed gives the same content on every run, and random bytes make lost, repeated or
    // reordered parts show up in the comparison.
    std::mt19937 rng(11);
    for (auto& c : big_) c = static_cast<char>(rng());
    std::ofstream(d + "/www/big.bin", std::ios::binary) << big_;
    auto leaf = testsupport::MakeCert("node.test", nullptr, false, -1, 30, "DNS:node.test");
    testsupport::WriteFile(d + "/cert.pem", leaf.CertPEM());
    testsupport::WriteFile(d + "/key.pem", leaf.KeyPEM());
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.4");

    // This is a run of JSON members without outer braces, so it can be put inside a stream object
    // next to its network settings.
    const std::string tls = R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + d +
                            R"(/cert.pem","keyFile":")" + d + R"(/key.pem"}]})";
    // The first strings are the keys of the port map; tests use them to choose an inbound.
    const std::pair<std::string, std::string> streams[] = {
        {"tcp-tls", R"({"network":"tcp",)" + tls + "}"},
        {"ws", R"({"network":"ws","wsSettings":{"path":"/ws"}})"},
        {"ws-tls", R"({"network":"ws","wsSettings":{"path":"/ws"},)" + tls + "}"},
        {"h2-tls", R"({"network":"http","httpSettings":{"path":"/h2"},)" + tls + "}"},
        {"http", R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/a","/b"]}}}})"},
    };
    std::string inbounds;
    for (const auto& [name, stream] : streams) {
      const uint16_t port = lowFreePort();
      ports_[name] = port;
      if (!inbounds.empty()) inbounds += ",";
      inbounds += R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
                  R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUUID +
                  R"("}],"decryption":"none"},"streamSettings":)" + stream + "}";
    }
    // The temporary stream is closed at the end of this statement, so the config is fully on disk
    // before the proxy process is started to read it.
    std::ofstream(d + "/v2ray.json") << R"({"log":{"loglevel":"none"},"inbounds":[)" << inbounds
                                     << R"(],"outbounds":[{"protocol":"freedom"}]})";
    v2ray_ = new testsupport::PeerProcess({"v2ray", "-config", d + "/v2ray.json"});
    // The outcome is only stored here; SetUp turns it into a failure for each test, which then
    // skips its body.
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
    for (const auto& [name, port] : ports_) ready_ = ready_ && testsupport::WaitListening("127.0.0.1", port);
  }
  static void TearDownTestSuite() {
    // The process objects go before the directory that holds their config, certificate and web
    // files.
    delete v2ray_;
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx, dnsmasq or v2ray did not start"; }

  // Builds the outbound through the registry, aimed at the named inbound. Unlike in build, the
  // extra options come without a leading comma and must not be empty. The default uuid is left out
  // when they bring their own, which avoids a duplicate key. An unknown inbound name throws from
  // the map.
  static Result<ProxyAdapterPtr> proxy(const std::string& inbound, const std::string& more) {
    auto* b = Kinds<Builder>().Find("vless");
    if (!b) return Fail(Error("vless is not registered"));
    return (*b)(entry("{name: v, type: vless, server: 127.0.0.1, port: " + std::to_string(ports_.at(inbound)) +
                      (more.find("uuid:") == std::string::npos ? ", uuid: " + std::string(kUUID) : "") +
                      ", udp: true, " + more + "}"),
                BuildContext{});
  }

  // The body of a GET of the big file through p.
  static Result<std::string> fetch(const ProxyAdapterPtr& p) {
    auto c = await(p->DialContext(Context::Background(), meta(constant::NetWork::TCP, IP::V4(127, 0, 0, 1), "", web_)));
    if (!c) return Fail(c.error());
    // With HTTP/1.0 the server closes the connection after the body, and that close is what ends
    // the read loop.
    const std::string req = "GET /big.bin HTTP/1.0\r\nHost: web\r\n\r\n";
    if (auto w = await((*c)->Write(std::as_bytes(std::span(req)))); !w) return Fail(w.error());
    (*c)->SetReadDeadline(net::Clock::now() + 60s);
    std::string got;
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = await((*c)->Read(b));
      // Any read error counts as the end, including the 60 second deadline. A body that was cut
      // short is therefore returned as a success, and the caller has to compare its content.
      if (!r) break;
      got.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    (*c)->Close();
    auto head = got.find("\r\n\r\n");
    if (head == std::string::npos) return Fail(Error("no reply head: " + got.substr(0, 100)));
    return got.substr(head + 4);
  }

  // One A query for h.test to dnsmasq through p's UDP; the answer's address.
  static Result<std::string> lookup(const ProxyAdapterPtr& p) {
    auto pc = await(p->ListenPacketContext(Context::Background(), meta(constant::NetWork::UDP, IP::V4(127, 0, 0, 1), "", dns_)));
    if (!pc) return Fail(pc.error());
    // A DNS query with id 0x1234 and recursion desired, asking one question: the labels "h" and
    // "test", type A, class IN.
    const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    auto w = await((*pc)->WriteTo(std::as_bytes(std::span(query)), HostPort(IP::V4(127, 0, 0, 1), dns_)));
    if (!w) return Fail(w.error());
    (*pc)->SetReadDeadline(net::Clock::now() + 5s);
    std::vector<std::byte> buf(1500);
    auto ans = await((*pc)->ReadFrom(buf));
    (*pc)->Close();
    if (!ans) return Fail(ans.error());
    // A DNS header takes 12 bytes and an IPv4 address 4, so anything shorter than 16 cannot hold
    // an answer.
    if (ans->first < 16) return Fail(Error("short answer"));
    // Takes the last four bytes of the reply instead of parsing it. This holds as long as a single
    // A record ends the message, since its address is then the final field.
    auto* b = reinterpret_cast<const uint8_t*>(buf.data()) + ans->first - 4;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }

  // The fixture's state is static because gtest creates a new fixture object for each test, while
  // the servers are shared by the suite.
  static inline std::filesystem::path dir_;
  static inline std::string big_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline testsupport::PeerProcess* v2ray_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline std::map<std::string, uint16_t> ports_;
  static inline bool ready_ = false;
};

TEST_F(V2RayServer, FetchesAndResolvesOverEachTransport) {
  // Paths and the server name have to match the inbound of the same key. The certificate is not
  // verified in these rows, so they test the transport and not the trust chain.
  const std::pair<std::string, std::string> rows[] = {
      {"tcp-tls", "tls: true, servername: node.test, skip-cert-verify: true"},
      {"ws", "network: ws, ws-opts: {path: /ws}"},
      {"ws-tls", "network: ws, tls: true, servername: node.test, skip-cert-verify: true, ws-opts: {path: /ws}"},
      {"h2-tls", "network: h2, tls: true, servername: node.test, skip-cert-verify: true, h2-opts: {path: /h2}"},
      {"http", "network: http, http-opts: {path: [/a, /b]}"},
  };
  for (const auto& [name, more] : rows) {
    SCOPED_TRACE(name);
    auto p = proxy(name, more);
    ASSERT_TRUE(p) << p.error().Text();
    auto body = fetch(*p);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->size(), kBig);
    // Compared as a boolean so that a mismatch does not print two 10 MiB strings.
    EXPECT_TRUE(*body == big_);
    // The same outbound object then carries UDP, so each transport is tested with both kinds of
    // flow. The expected address is the one dnsmasq was started with.
    auto ip = lookup(*p);
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(*ip, "10.1.2.4");
  }
}

TEST_F(V2RayServer, WrongUserAndWrongNameFail) {
  // An unknown user gets no reply; a certificate for another name fails the TLS check.
  const std::string rows[] = {
      "tls: true, servername: node.test, skip-cert-verify: true, uuid: 00000000-0000-0000-0000-000000000001",
      "tls: true, servername: other.test",
  };
  for (const auto& more : rows) {
    SCOPED_TRACE(more);
    auto p = proxy("tcp-tls", more);
    // Building must succeed in both rows: neither problem can be known before the server is
    // contacted.
    ASSERT_TRUE(p) << p.error().Text();
    auto body = fetch(*p);
    // Either an error or an empty body passes, because a refusal may surface at the dial, at the
    // write or as a connection that ends without a reply.
    EXPECT_FALSE(body && !body->empty());
  }
}

}  // namespace
}  // namespace korvel::outbound::vless_test
