/*
 * Performs the server half of a WebSocket handshake and writes frames on the resulting connection.
 * wsUpgrade checks the request step by step; a failed check goes through refuse, which answers
 * over plain HTTP and yields the error for the caller. Once the connection is taken over, the 101
 * reply is written to it by hand and ownership passes to the caller.
 */
#include "korvel/hub/route/websocket.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "korvel/common/net/listener.h"
#include "korvel/hub/route/common.h"

namespace korvel::hub::route {
namespace {

std::string asciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The result of the write is dropped: the caller gets the refusal message as the error even when
// the client never received it.
Task<Error> refuse(http::ResponseWriter& w, int status, std::string message) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(message.size()));
  w.WriteHeader(status);
  co_await w.Write(std::as_bytes(std::span(message.data(), message.size())));
  co_return Error(message);
}

// HTTP/1.1 or above.
bool protoAtLeast11(std::string_view proto) {
  if (!proto.starts_with("HTTP/")) return false;
  proto.remove_prefix(5);
  auto dot = proto.find('.');
  int major = 0, minor = 0;
  try {
    // Without a dot, substr takes the whole rest, so HTTP/2 parses as 2.0 and passes, while HTTP/1
    // becomes 1.0 and fails. stoi throws when no number leads or it overflows, which counts as too
    // old.
    major = std::stoi(std::string(proto.substr(0, dot)));
    if (dot != std::string_view::npos) minor = std::stoi(std::string(proto.substr(dot + 1)));
  } catch (...) {
    return false;
  }
  return major > 1 || (major == 1 && minor >= 1);
}

}  // namespace

Task<Result<Upgraded>> wsUpgrade(http::ServerRequest& r, http::ResponseWriter& w) {
  const auto& h = r.Headers;
  if (r.Method != "GET") co_return Fail(co_await refuse(w, 405, "handshake error: bad HTTP request method"));
  if (!protoAtLeast11(r.Proto)) co_return Fail(co_await refuse(w, 505, "handshake error: bad HTTP protocol version"));
  if (r.Host.empty()) co_return Fail(co_await refuse(w, 400, "handshake error: bad Host header"));
  if (asciiLower(h.Get("Upgrade")) != "websocket") co_return Fail(co_await refuse(w, 400, "handshake error: bad Upgrade header"));
  auto conn = h.Get("Connection");
  // The header may be a list, so "keep-alive, Upgrade" has to match too.
  if (conn != "Upgrade" && asciiLower(conn).find("upgrade") == std::string::npos)
    co_return Fail(co_await refuse(w, 400, "handshake error: bad Connection header"));
  auto key = h.Get("Sec-WebSocket-Key");
  // A 16-byte nonce is 24 characters in Base64; only the length is checked.
  if (key.size() != 24) co_return Fail(co_await refuse(w, 400, "handshake error: bad Sec-WebSocket-Key header"));
  // A wrong version gets 426 and the supported one in a header; a missing one gets a plain 400.
  if (h.Get("Sec-WebSocket-Version") != "13") {
    bool sent = h.Has("Sec-WebSocket-Version");
    if (sent) w.Headers().Set("Sec-WebSocket-Version", "13");
    co_return Fail(co_await refuse(w, sent ? 426 : 400, "handshake error: bad Sec-WebSocket-Version header"));
  }
  if (!w.CanHijack()) co_return Fail(co_await refuse(w, 500, "http: connection cannot be taken over"));
  auto hj = w.Hijack();
  if (!hj) co_return Fail(co_await refuse(w, 500, hj.error().Text()));
  (void)hj->Conn->SetDeadline(net::Deadline{});
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: " +
                      net::GetWebSocketSecAccept(key) + "\r\nUpgrade: websocket\r\n\r\n";
  if (auto e = co_await net::WriteFull(*hj->Conn, std::as_bytes(std::span(reply.data(), reply.size())))) {
    hj->Conn->Close();
    co_return Fail(e);
  }
  // The reader goes along because it may already hold bytes read past the request head.
  co_return Upgraded{std::move(hj->Conn), std::move(hj->Reader)};
}

Task<Error> wsWriteServerMessage(net::Conn& c, uint8_t opcode, std::span<const std::byte> payload) {
  // Ten bytes fit the longest unmasked header, 2 plus an 8-byte length; a 200-byte payload needs
  // 4.
  std::byte head[10];
  size_t n = net::WebSocketHeaderLen(payload.size(), false);
  net::PutWebSocketHeader(head, opcode, payload.size(), false);
  if (auto e = co_await net::WriteFull(c, std::span<const std::byte>(head, n))) co_return e;
  if (payload.empty()) co_return Error();
  co_return co_await net::WriteFull(c, payload);
}

}  // namespace korvel::hub::route
