/*
 * Speaks WebSocket over an existing stream, as client and as server. For a client,
 * StreamWebsocketConn takes the early-data size out of the path, then either runs the upgrade at
 * once or returns a connection that waits for the first write and carries its beginning in the
 * request. The handshake adds TLS when asked, sends the GET and reads the reply; a websocketConn
 * then frames the bytes, unless the plain HTTP upgrade mode was chosen, which leaves them
 * unframed. For a server, StreamUpgradedWebsocketConn answers 101, takes over the connection and
 * adds the decoded early data to what is read from it.
 */
#include "korvel/transport/vmess/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <random>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/http/http.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/log/log.h"

namespace korvel::vmess {
namespace {

namespace bhttp = boost::beast::http;

constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

uint64_t wsFastRand() {
  auto& g = ThreadEngine<std::mt19937_64>();
  return g();
}

std::span<const std::byte> wsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view wsText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Header length of a frame with this payload, the mask key included.
size_t wsHeaderLen(uint64_t n, bool masked) { return net::WebSocketHeaderLen(n, masked); }

// Writes the header into out (wsHeaderLen bytes) and returns the key to mask the payload with.
uint32_t wsPutHeader(std::byte* out, uint8_t opcode, uint64_t n, bool masked) {
  uint32_t key = masked ? static_cast<uint32_t>(wsFastRand() >> 32) : 0;
  net::PutWebSocketHeader(out, opcode, n, masked, key);
  return key;
}

// Stream end inside a frame is a cut stream, not a clean end.
Error wsCut(const Error& e) { return e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e; }

}  // namespace

const Error& ErrWebsocketControlFrame() {
  static const Error* e = new Error("websocket: control frame too long or fragmented");
  return *e;
}

websocketConn::websocketConn(net::ConnPtr c, bool client) : c_(std::move(c)), client_(client) {}

net::Task<Error> websocketConn::writeRaw(std::span<const std::byte> frame) {
  // Close keeps the lock for good.
  if (closed_.load()) co_return ErrNetClosing();
  // Writers and the reader's pong and close replies share the stream; holding the lock for a whole
  // frame keeps their bytes from mixing.
  co_await writeLock_.Send(0);
  Error e = co_await net::WriteFull(*c_, frame);
  writeLock_.TryRecv();
  co_return e;
}

// Copies the payload because masking changes it in place and the caller's bytes are const. Five
// bytes from a client take a 6-byte header (2 and a 4-byte key), so 11 bytes go out in one write.
net::Task<Error> websocketConn::writeFrame(uint8_t opcode, std::span<const std::byte> payload) {
  size_t h = wsHeaderLen(payload.size(), client_);
  auto b = buf::NewSize(h + payload.size());
  auto out = b.FreeBytes();
  uint32_t key = wsPutHeader(out.data(), opcode, payload.size(), client_);
  if (!payload.empty()) std::memcpy(out.data() + h, payload.data(), payload.size());
  if (client_) net::MaskWebSocket(key, out.subspan(h, payload.size()));
  co_return co_await writeRaw(out.first(h + payload.size()));
}

net::Task<Result<size_t>> websocketConn::Write(std::span<const std::byte> b) {
  if (auto e = co_await writeFrame(kOpBinary, b)) co_return Fail(e);
  co_return b.size();
}

net::Task<Error> websocketConn::WriteBuffer(buf::Buffer b) {
  size_t n = b.Len();
  size_t h = wsHeaderLen(n, client_);
  // The header goes into the free space in front of the payload, which saves the copy; with too
  // little room writeFrame copies instead. A client frame of 300 bytes needs 8: 2, a 2-byte
  // extended length and a 4-byte key.
  if (b.Start() < h) co_return co_await writeFrame(kOpBinary, b.Bytes());
  auto payload = b.Bytes();
  auto head = b.ExtendHeader(h);
  uint32_t key = wsPutHeader(head.data(), kOpBinary, n, client_);
  if (client_) net::MaskWebSocket(key, payload);
  co_return co_await writeRaw(b.Bytes());
}

// Handles one control frame for Read, with the payload already unmasked. An empty error lets Read
// go on to the next frame; a failed pong or a close ends it.
net::Task<Error> websocketConn::control(uint8_t opcode, std::span<std::byte> payload) {
  switch (opcode) {
    case kOpPing:
      co_return co_await writeFrame(kOpPong, payload);
    case kOpPong:
      co_return Error();
    case kOpClose: {
      int code = 1005;  // no status in the frame
      std::span<const std::byte> reply;
      if (payload.size() >= 2) {
        // The code is big-endian: 0x03 0xE8 is 3 * 256 + 232 = 1000. Just these two bytes are
        // echoed, without the reason text; a payload of 0 or 1 byte is answered with an empty
        // close frame.
        code = (static_cast<int>(payload[0]) << 8) | static_cast<int>(payload[1]);
        reply = payload.first(2);
      }
      co_await writeFrame(kOpClose, reply);
      auto reason = wsText(payload.size() > 2 ? payload.subspan(2) : std::span<std::byte>());
      // Kept in readErr_, so later reads report the close at once and do not touch the stream
      // again.
      readErr_ = Errorf("websocket: close %d %s", code, reason);
      co_return readErr_;
    }
    default:
      co_return Error();
  }
}

// Turns frames into a byte stream. remain_ counts the payload bytes still due from the current
// data frame: while it is above 0 a read takes them straight from the stream, otherwise the loop
// parses headers until a data frame with payload comes. Message bounds are dropped, and a buffer
// smaller than the frame just means more reads.
net::Task<Result<size_t>> websocketConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  try {
    for (;;) {
      if (readErr_) co_return Fail(readErr_);
      if (remain_ > 0) {
        auto want = static_cast<size_t>(std::min<uint64_t>(b.size(), remain_));
        auto n = co_await c_->Read(b.first(want));
        if (!n) co_return Fail(wsCut(n.error()));
        if (masked_) {
          // The key turned so that its first byte is the one for this read's first payload byte.
          unsigned shift = static_cast<unsigned>(keyPos_ & 3) * 8;
          // At keyPos_ = 5 the shift is 8, so key byte 1 moves to the low end, as 5 mod 4 is 1.
          // Shift 0 is kept apart because shifting a 32-bit value by 32 is undefined.
          uint32_t k = shift ? (key_ >> shift) | (key_ << (32 - shift)) : key_;
          net::MaskWebSocket(k, b.first(*n));
        }
        remain_ -= *n;
        keyPos_ += *n;
        co_return *n;
      }
      std::byte h[8];
      // No wsCut here: an end of stream before the first header byte lies between frames and stays
      // a plain EOF. Later reads inside the frame turn it into an unexpected one.
      if (auto e = co_await net::ReadFull(*c_, std::span(h, 2))) co_return Fail(e);
      bool fin = (static_cast<uint8_t>(h[0]) & 0x80) != 0;
      uint8_t op = static_cast<uint8_t>(h[0]) & 0x0f;
      bool mask = (static_cast<uint8_t>(h[1]) & 0x80) != 0;
      uint64_t len = static_cast<uint8_t>(h[1]) & 0x7f;
      // 126 announces a 2-byte length, 127 an 8-byte one, both big-endian: 0x01 0x2C gives 1 * 256
      // + 44 = 300.
      if (len == 126 || len == 127) {
        size_t ext = len == 126 ? 2 : 8;
        if (auto e = co_await net::ReadFull(*c_, std::span(h, ext))) co_return Fail(wsCut(e));
        len = 0;
        for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<uint8_t>(h[i]);
      }
      uint32_t key = 0;  // byte i of the key in bits 8i (the order MaskWebSocket takes)
      if (mask) {
        if (auto e = co_await net::ReadFull(*c_, std::span(h, 4))) co_return Fail(wsCut(e));
        for (int i = 0; i < 4; ++i) key |= static_cast<uint32_t>(static_cast<uint8_t>(h[i])) << (8 * i);
      }
      if (op >= 8) {
        // Control frames are answered from a small buffer; an oversized or fragmented one is a protocol fault.
        if (len > 125 || !fin) {
          std::byte code[2] = {std::byte(0x03), std::byte(0xEA)};  // 1002
          co_await writeFrame(kOpClose, code);
          readErr_ = ErrWebsocketControlFrame();
          co_return Fail(readErr_);
        }
        std::byte payload[125];
        auto p = std::span(payload, static_cast<size_t>(len));
        if (auto e = co_await net::ReadFull(*c_, p)) co_return Fail(wsCut(e));
        if (mask) net::MaskWebSocket(key, p);
        if (auto e = co_await control(op, p)) co_return Fail(e);
        continue;
      }
      if (op == kOpCont || op == kOpText || op == kOpBinary) {
        // The payload is read on the next turn of the loop. An empty frame leaves remain_ at 0, so
        // the loop goes on to the next header and Read does not return 0 for it. The mask position
        // restarts with each frame.
        remain_ = len;
        masked_ = mask;
        key_ = key;
        keyPos_ = 0;
        continue;
      }
      // Unknown data opcodes: the payload is skipped.
      std::byte scratch[4096];
      while (len > 0) {
        auto n = co_await c_->Read(std::span(scratch, static_cast<size_t>(std::min<uint64_t>(len, sizeof scratch))));
        if (!n) co_return Fail(wsCut(n.error()));
        len -= *n;
      }
    }
  } catch (const std::exception& e) {
    co_return Fail(Errorf("websocket error: %s", e.what()));
  }
}

Error websocketConn::Close() {
  if (closed_.exchange(true)) return Error();
  // The close frame goes out only when no write holds the stream; a blocked writer must not delay the close.
  if (!writeLock_.TrySend(0)) return c_->Close();
  // The write below runs in the background and Close returns at once; the deadline keeps a peer
  // that does not read from holding the stream open longer.
  c_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
  auto c = c_;
  bool client = client_;
  // The stream and the flag are parameters, not captures: a coroutine keeps its parameters in its
  // own frame, whereas captures would vanish with the temporary lambda. The websocketConn itself
  // may be gone by then.
  runtime::Spawn([](net::ConnPtr c, bool client) -> net::Task<void> {
    std::byte frame[6];
    std::byte code[2] = {std::byte(0x03), std::byte(0xE8)};  // 1000
    uint32_t key = wsPutHeader(frame, kOpClose, 2, client);
    size_t h = wsHeaderLen(2, client);
    std::memcpy(frame + h, code, 2);
    if (client) net::MaskWebSocket(key, std::span(frame + h, 2));
    co_await net::WriteFull(*c, std::span(frame, h + 2));
    c->Close();
  }(c, client));
  return Error();
}

// ---- upgrade reply ----

upgradeReply parseUpgradeReply(std::string_view data) {
  upgradeReply out;
  bhttp::response_parser<bhttp::empty_body> p;
  // Without eager parsing, put stops behind the header, so n counts the head alone and the bytes
  // after it stay with the caller.
  p.eager(false);
  p.skip(true);  // a reply to a GET: its body, if any, is not this layer's
  boost::system::error_code ec;
  size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  // consumed stays 0 and err empty for an incomplete head, which tells readReply to fetch more and
  // parse again from the start.
  if (ec == bhttp::error::need_more) return out;
  if (ec && !p.is_header_done()) {
    out.err = Error("malformed HTTP response: " + ec.message());
    return out;
  }
  out.consumed = n;
  const auto& m = p.get();
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  if (m.result_int() != 101 || lower(m[bhttp::field::connection]) != "upgrade" ||
      lower(m[bhttp::field::upgrade]) != "websocket") {
    out.err = Errorf("unexpected status: %s", Sprintf("%d %s", m.result_int(), std::string(m.reason())));
    return out;
  }
  out.accept = std::string(m["Sec-WebSocket-Accept"]);
  return out;
}

namespace {

// Reads a reply head; accept receives its Sec-WebSocket-Accept.
net::Task<Error> readReply(net::BufReader& r, std::string* accept) {
  for (;;) {
    if (r.Buffered() > 0) {
      auto u = parseUpgradeReply(wsText(r.Unread()));
      if (u.err) co_return u.err;
      if (u.consumed) {
        r.Consume(u.consumed);
        if (accept) *accept = std::move(u.accept);
        co_return Error();
      }
      if (r.Buffered() >= r.Size()) co_return Error("malformed HTTP response: head too large");
    }
    // Asks for one byte more than is buffered, which forces a read from the stream; the unread
    // bytes stay in place for the next parse. The size check above comes first because a full
    // buffer has no room to peek further.
    auto peek = co_await r.Peek(r.Buffered() + 1);
    if (peek.err) co_return wsCut(peek.err);
  }
}

}  // namespace

net::Task<Error> readUpgradeReply(net::BufReader& r) { co_return co_await readReply(r, nullptr); }

// ---- early data ----

Result<std::string> decodeEd(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // Both base64 alphabets are accepted, with or without padding, by rewriting to the unpadded URL
  // form: +/8= becomes -_8.
  for (char c : text) {
    if (c == '=') continue;
    s.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  auto d = DecodeBase64(s, Base64::RawURL, Base64Check::Exact);
  if (!d.ok) return Fail("illegal base64 data");
  return std::move(d.bytes);
}

std::string decodeXray0rtt(const http::Header& h) {
  auto v = h.Get("Sec-WebSocket-Protocol");
  if (v.empty()) return {};
  auto d = decodeEd(v);
  // Text that does not decode counts as no early data, as this header can also name a real
  // subprotocol.
  return d ? *d : std::string();
}

bool IsV2rayHttpUpdate(const http::ServerRequest& r) {
  // The client side here sends no key in HTTP upgrade mode, so its absence tells the two modes
  // apart.
  return r.Headers.Get("Upgrade") == "websocket" && !r.Headers.Has("Sec-WebSocket-Key");
}

namespace {

// The path split for the "ed" parameter: the early-data size when it is a decimal number.
void takeEarlyDataParam(WebsocketConfig& cfg) {
  auto q = cfg.Path.find('?');
  if (q == std::string::npos) return;
  std::string base = cfg.Path.substr(0, q);
  std::string query = cfg.Path.substr(q + 1);
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> ed;
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string kv = query.substr(i, amp - i);
    i = amp + 1;
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (k == "ed") {
      if (!ed) ed = v;
    } else {
      params.emplace_back(k, v);
    }
  }
  if (!ed || ed->empty()) return;
  // Nine digits at most keep stoi within int. Any other value leaves the path and the settings as
  // they were, ed included.
  if (!std::all_of(ed->begin(), ed->end(), [](char c) { return c >= '0' && c <= '9'; }) || ed->size() > 9) return;
  cfg.MaxEarlyData = std::stoi(*ed);
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // The other parameters are written back in key order, equal keys in their old order:
  // /ws?z=1&ed=2048&a=2 becomes /ws?a=2&z=1 with MaxEarlyData 2048.
  std::stable_sort(params.begin(), params.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out = base;
  for (size_t k = 0; k < params.size(); ++k) {
    out += (k ? "&" : "?") + params[k].first + "=" + params[k].second;
  }
  cfg.Path = out;
}

net::Task<Result<net::ConnPtr>> wsTLS(net::ConnPtr stream, const WebsocketConfig& cfg) {
  auto tlsCfg = cfg.TLSConfig;
  if (!tlsCfg) {
    tlsCfg = std::make_shared<ca::TLSConfig>();
    tlsCfg->NextProtos = {"http/1.1"};
  }
  if (tlsCfg->ServerName.empty() && !tlsCfg->InsecureSkipVerify) {
    // The configuration may be the one cfg points to, so it is copied before the name is filled
    // in.
    tlsCfg = std::make_shared<ca::TLSConfig>(*tlsCfg);
    tlsCfg->ServerName = cfg.Host;
  }
  auto found = tls::GetFingerprint(cfg.ClientFingerprint);
  tls::ClientHelloID helloID = found.first;
  bool hello = found.second;
  if (cfg.ECH) {
    // A failed lookup ends the dial before any handshake; only the own engine speaks ECH (Chrome's hello when no
    // fingerprint is named).
    tlsCfg = std::make_shared<ca::TLSConfig>(*tlsCfg);
    if (auto e = co_await cfg.ECH->ClientHandleUTLS(Context::Background(), *tlsCfg)) co_return Fail(e);
    if (!hello) {
      helloID = tls::GetFingerprint("chrome").first;
      hello = true;
    }
  }
  if (hello) {
    auto u = tls::UClient(stream, tlsCfg, helloID, tlsCfg->ServerName);
    if (!u) co_return Fail(u.error());
    if (auto e = (*u)->BuildWebsocketHandshakeState()) co_return Fail(e);
    if (auto e = co_await (*u)->Handshake()) co_return Fail(e);
    net::ConnPtr out = *u;
    co_return out;
  }
  auto c = co_await ca::Client(stream, tlsCfg, tlsCfg->ServerName);
  if (!c) co_return Fail(c.error());
  net::ConnPtr out = *c;
  co_return out;
}

net::Task<Result<net::ConnPtr>> wsHandshake(net::ConnPtr stream, const WebsocketConfig& cfg, const std::string& ed) {
  std::string path = cfg.Path, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    // The query is split off so that early data can go between it and the path: /ws?x=1 with data
    // abc becomes /wsabc?x=1.
    query = path.substr(q);
    path.resize(q);
  }
  if (path.find_first_of(" \r\n") != std::string::npos || query.find_first_of(" \r\n") != std::string::npos)
    co_return Fail(Errorf("parse url %s error: %s", cfg.Path, "invalid character in path"));
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  if (cfg.TLS) {
    auto t = co_await wsTLS(stream, cfg);
    if (!t) co_return Fail(t.error());
    stream = *t;
  }
  http::Header h = cfg.Headers;
  std::string host = cfg.Host;
  if (auto v = h.Values("Host"); v && !v->empty()) {
    // A Host header replaces cfg.Host in the request and is removed from the set, so the line is
    // written once. The TLS server name above does not depend on it.
    host = v->front();
    h.Del("Host");
  }
  h.Set("Connection", "Upgrade");
  h.Set("Upgrade", "websocket");
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) co_return Fail(Errorf("rand read error: %s", "no randomness"));
    key = EncodeBase64(std::span<const uint8_t>(raw, sizeof raw), Base64::Std);
    h.Set("Sec-WebSocket-Version", "13");
    h.Set("Sec-WebSocket-Key", key);
  }
  if (!ed.empty()) {
    if (!cfg.EarlyDataHeaderName.empty()) {
      h.Add(cfg.EarlyDataHeaderName, ed);
    } else {
      path += ed;
    }
  }
  if (!h.Has("User-Agent")) h.Set("User-Agent", http::UA());
  std::string req = "GET " + path + query + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, vs] : h.All()) {
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (auto e = co_await net::WriteFull(*stream, wsBytes(req))) co_return Fail(e);
  // Reply and later data go through one buffered reader, since bytes after the head may already
  // have been read into it; that is why br and not stream is handed on.
  auto br = net::NewBufferedConn(stream);
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    // The connection is returned before the reply is read; the callback reads and checks it later.
    net::ConnPtr out = net::NewEarlyConn(br, [br]() -> net::Task<Error> { co_return co_await readReply(*br->Reader(), nullptr); });
    co_return out;
  }
  std::string accept;
  if (auto e = co_await readReply(*br->Reader(), &accept)) co_return Fail(e);
  if (cfg.V2rayHttpUpgrade) co_return net::ConnPtr(br);
  if (log::CurrentLevel() == log::LogLevel::Debug) {
    if (accept.size() != 28) co_return Fail(Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size()));
    if (accept != net::GetWebSocketSecAccept(key)) co_return Fail("unexpected Sec-Websocket-Accept");
  }
  co_return net::NewDeadlineConn(std::make_shared<websocketConn>(br, true));
}

// The handshake with ctx bound to the stream.
net::Task<Result<net::ConnPtr>> streamWebsocketConn(ContextPtr ctx, net::ConnPtr stream, const WebsocketConfig& cfg,
                                                    const std::string& ed) {
  auto done = net::SetupContextForConn(ctx, stream);
  auto r = co_await wsHandshake(stream, cfg, ed);
  Error err = r ? Error() : r.error();
  // err is handed over by pointer, so done may set it even after a good handshake; the finished
  // connection is then closed here and not returned.
  co_await done(&err);
  if (err) {
    if (r) (*r)->Close();
    co_return Fail(err);
  }
  co_return r;
}

// Holds the handshake back until the first write, whose beginning travels in the upgrade request.
class websocketWithEarlyDataConn final : public net::Conn, public net::HandshakeTester {
 public:
  websocketWithEarlyDataConn(net::ConnPtr underlay, WebsocketConfig cfg)
      : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (dialed_.load()) co_return co_await conn_->Write(b);
    if (ctx_->Done()) co_return Fail(ErrClosedPipe());
    if (auto e = co_await dial(b)) co_return Fail(e);
    co_return b.size();
  }
  net::Task<Error> WriteBuffer(buf::Buffer b) override {
    if (dialed_.load()) co_return co_await conn_->WriteBuffer(std::move(b));
    if (ctx_->Done()) co_return ErrClosedPipe();
    co_return co_await dial(b.Bytes());
  }
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!dialed_.load()) {
      // Nothing is sent on ready_; closing it wakes the waiting readers. Close does so too, so
      // dialed_ is tested again to tell a finished dial from a closed connection.
      co_await ready_.Recv();
      if (!dialed_.load()) co_return Fail(ErrClosedPipe());
    }
    co_return co_await conn_->Read(b);
  }
  Error Close() override {
    cancel_();
    ready_.Close();
    if (dialed_.load()) return conn_->Close();
    return underlay_->Close();
  }
  HostPort LocalAddr() const override { return dialed_.load() ? conn_->LocalAddr() : underlay_->LocalAddr(); }
  HostPort RemoteAddr() const override { return dialed_.load() ? conn_->RemoteAddr() : underlay_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return dialed_.load() ? conn_->SetReadDeadline(t) : Error(); }
  Error SetWriteDeadline(net::Deadline t) override { return dialed_.load() ? conn_->SetWriteDeadline(t) : Error(); }
  Error SetDeadline(net::Deadline t) override {
    if (!dialed_.load()) return Error();
    if (auto e = conn_->SetReadDeadline(t)) return e;
    return conn_->SetWriteDeadline(t);
  }
  Wrapper* Upstream() const override { return underlay_.get(); }
  bool NeedHandshake() const override { return !dialed_.load(); }
  size_t FrontHeadroom() const { return kWebsocketFrontHeadroom; }

 private:
  net::Task<Error> dial(std::span<const std::byte> p) {
    // With MaxEarlyData 2048 and a first write of 3000 bytes, 2048 travel as 2731 base64
    // characters in the request and 952 follow as ordinary data after the handshake. An empty
    // write sends the request without early data.
    size_t n = std::min(p.size(), static_cast<size_t>(cfg_.MaxEarlyData));
    std::string ed = EncodeBase64(wsText(p.first(n)), Base64::RawURL);
    auto r = co_await streamWebsocketConn(ctx_, underlay_, cfg_, ed);
    if (!r) {
      Close();
      co_return Errorf("failed to dial WebSocket: %w", r.error());
    }
    conn_ = *r;
    // conn_ must be in place before dialed_ turns true, and ready_ closes after both, because the
    // other methods use conn_ on the strength of dialed_ alone.
    dialed_.store(true);
    ready_.Close();
    if (p.size() > n) {
      auto w = co_await conn_->Write(p.subspan(n));
      if (!w) co_return w.error();
    }
    co_return Error();
  }

  net::ConnPtr underlay_;
  WebsocketConfig cfg_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  net::ConnPtr conn_;
  std::atomic<bool> dialed_{false};
  Chan<int> ready_{0};
};

}  // namespace

net::Task<Result<net::ConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr stream, WebsocketConfig& cfg) {
  // Changes the caller's cfg: a repeated call finds the path already without ed and keeps the
  // MaxEarlyData set the first time.
  takeEarlyDataParam(cfg);
  if (cfg.MaxEarlyData <= 0) {
    const std::string noEarlyData;
    co_return co_await streamWebsocketConn(ctx, stream, cfg, noEarlyData);
  }
  co_return net::NewDeadlineConn(std::make_shared<websocketWithEarlyDataConn>(stream, cfg));
}

net::Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(http::ResponseWriter& w, const http::ServerRequest& r) {
  bool upgradeMode = IsV2rayHttpUpdate(r);
  auto& h = w.Headers();
  h.Set("Connection", "upgrade");
  h.Set("Upgrade", "websocket");
  if (!upgradeMode) h.Set("Sec-Websocket-Accept", net::GetWebSocketSecAccept(r.Headers.Get("Sec-WebSocket-Key")));
  w.WriteHeader(101);
  if (auto e = co_await w.Flush()) co_return Fail(Errorf("flush response: %w", e));
  if (!w.CanHijack()) co_return Fail("invalid connection, maybe HTTP/2");
  auto hj = w.Hijack();
  if (!hj) co_return Fail(Errorf("hijack failed: %w", hj.error()));
  // The reader comes along because the client may have sent bytes right after its request. In HTTP
  // upgrade mode this stream is used as it is, without framing.
  net::ConnPtr c = net::WarpConnWithBioReader(hj->Conn, std::move(hj->Reader));
  if (!upgradeMode) c = net::NewDeadlineConn(std::make_shared<websocketConn>(c, false));
  auto ed = decodeXray0rtt(r.Headers);
  if (!ed.empty()) {
    auto bytes = wsBytes(ed);
    auto bc = std::dynamic_pointer_cast<net::BufferedConn>(c);
    // In WebSocket mode c is already the framed connection. Early data arrived inside the request,
    // unframed and unmasked, so it is added above that layer; below it, it would be parsed as a
    // frame.
    if (!bc || !bc->AppendData(bytes)) c = net::NewCachedConn(c, std::vector<std::byte>(bytes.begin(), bytes.end()));
  }
  co_return c;
}

}  // namespace korvel::vmess
