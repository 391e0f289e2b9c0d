// Helpers around handshakes: a listener that hands out only connections whose handshake succeeded, a tie
// between a handshake and a context, and the websocket computations the kernel does itself.
#pragma once

#include <functional>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::net {

using HandshakeFn = std::function<Task<Result<ConnPtr>>(ContextPtr, ConnPtr)>;
// Receives the text of a fault caught in one of the listener's tasks.
using PanicLogFn = std::function<void(const std::string&)>;

class handleContextListener final : public Listener {
 public:
  handleContextListener(ContextPtr ctx, ListenerPtr inner, HandshakeFn handle, PanicLogFn panicLog);
  Task<Result<ConnPtr>> Accept() override;
  Error Close() override;
  HostPort Addr() const override { return inner_->Addr(); }

 private:
  struct state;
  static Task<void> acceptLoop(std::shared_ptr<state> s);
  static Task<void> handshake(std::shared_ptr<state> s, ConnPtr c);
  static Task<void> drain(std::shared_ptr<state> s);

  ListenerPtr inner_;
  std::shared_ptr<state> s_;
};

// Runs `handle` on every accepted connection in a task of its own; Accept returns connections in the order
// their handshakes finished. No task starts before the first Accept.
ListenerPtr NewHandleContextListener(ContextPtr ctx, ListenerPtr l, HandshakeFn handle, PanicLogFn panicLog);

// Ties a handshake on c to ctx: when ctx ends first, c is closed. The caller awaits the returned object once
// on every way out of its handshake, with its error variable (or null); when ctx had ended, the error becomes
// ctx's error.
class ContextDone {
 public:
  Task<void> operator()(Error* err);

 private:
  friend ContextDone SetupContextForConn(ContextPtr ctx, ConnPtr c);
  ContextPtr ctx_;
  std::shared_ptr<Context::Registration> reg_;
  Chan<int> stopped_{0};
};
ContextDone SetupContextForConn(ContextPtr ctx, ConnPtr c);

// The bytes of a frame header for a payload of n bytes: 2, 4 or 10, and 4 more with a masking key.
size_t WebSocketHeaderLen(uint64_t n, bool masked);
// Writes a final frame's header (WebSocketHeaderLen bytes) into out: the opcode, the length in its shortest form
// and, when masked, the key (little-endian, as MaskWebSocket reads it).
void PutWebSocketHeader(std::byte* out, uint8_t opcode, uint64_t n, bool masked, uint32_t key = 0);
// XORs b in place with the key's bytes in little-endian order (byte i with byte i mod 4).
void MaskWebSocket(uint32_t key, std::span<std::byte> b);
// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key: base64 of SHA-1 over the key and the protocol GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace korvel::net
