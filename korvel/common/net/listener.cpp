// g++ 12 reports a false maybe-uninitialized inside Chan<shared_ptr> (std::optional of a shared_ptr).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "korvel/common/net/listener.h"

#include <bit>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "korvel/common/base/runtime.h"

namespace korvel::net {

// Shared by the listener and the tasks it spawns, each holding a shared pointer, so a handshake
// still running can outlive the listener object.
struct handleContextListener::state {
  ListenerPtr inner;
  ContextPtr ctx;
  CancelFunc cancel;
  Chan<ConnPtr> conns{0};
  Error err;
  std::mutex onceMu;
  bool started = false;
  HandshakeFn handle;
  PanicLogFn panicLog;

  void fault(const std::string& what) {
    if (panicLog) panicLog(what);
  }
};

handleContextListener::handleContextListener(ContextPtr ctx, ListenerPtr inner, HandshakeFn handle,
                                             PanicLogFn panicLog)
    : inner_(inner), s_(std::make_shared<state>()) {
  auto [c, cancel] = Context::WithCancel(ctx);
  s_->inner = std::move(inner);
  s_->ctx = c;
  s_->cancel = cancel;
  s_->handle = std::move(handle);
  s_->panicLog = std::move(panicLog);
}

ListenerPtr NewHandleContextListener(ContextPtr ctx, ListenerPtr l, HandshakeFn handle, PanicLogFn panicLog) {
  return std::make_shared<handleContextListener>(std::move(ctx), std::move(l), std::move(handle),
                                                 std::move(panicLog));
}

Task<void> handleContextListener::acceptLoop(std::shared_ptr<state> s) {
  for (;;) {
    auto c = co_await s->inner->Accept();
    if (!c) {
      // Stored before the channel closes, because Accept reads it as soon as Recv comes back
      // empty.
      s->err = c.error();
      s->conns.Close();
      co_return;
    }
    // Each connection shakes hands in its own task, so a slow peer does not hold up the next
    // accept.
    runtime::Spawn(handshake(s, *c));
  }
}

Task<void> handleContextListener::handshake(std::shared_ptr<state> s, ConnPtr c) {
  std::string fault;
  try {
    auto op = s->handle(s->ctx, c);
    auto r = co_await std::move(op);
    // An ordinary handshake failure closes the connection without a report; only exceptions reach
    // the fault log.
    if (!r) {
      c->Close();
      co_return;
    }
    auto hc = *r;
    auto sent = co_await s->conns.Send(hc);
    // A handshake that finished after Close has no one to hand over to: close it rather than leak it.
    if (!sent) hc->Close();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!fault.empty()) {
    c->Close();
    s->fault(fault);
  }
}

Task<Result<ConnPtr>> handleContextListener::Accept() {
  auto s = s_;
  bool start = false;
  {
    std::lock_guard lk(s->onceMu);
    // The first Accept starts the loop; the flag, set under the lock, keeps concurrent calls from
    // starting a second one.
    if (!s->started) start = s->started = true;
  }
  if (start) runtime::Spawn(acceptLoop(s));
  auto c = co_await s->conns.Recv();
  if (!c) co_return Fail(s->err);
  co_return std::move(*c);
}

Task<void> handleContextListener::drain(std::shared_ptr<state> s) {
  // Keeps receiving until the channel closes, so finished handshakes waiting to hand over a
  // connection are released and their connections closed. Each close runs apart from this loop and
  // cannot stall it.
  for (;;) {
    auto c = co_await s->conns.Recv();
    if (!c) co_return;
    runtime::Go([s, c = *c] {
      try {
        c->Close();
      } catch (const std::exception& e) {
        s->fault(e.what());
      }
    });
  }
}

Error handleContextListener::Close() {
  // Cancelled first, so handshakes in progress learn of the shutdown through their context.
  s_->cancel();
  bool neverStarted = false;
  {
    std::lock_guard lk(s_->onceMu);
    // Claiming the start keeps a later Accept from launching the loop. With no loop to close the
    // channel, this call does it, and Accept then returns the closing error.
    if (!s_->started) neverStarted = s_->started = true;
  }
  if (neverStarted) {
    s_->err = ErrNetClosing();
    s_->conns.Close();
  }
  auto e = s_->inner->Close();
  runtime::Spawn(drain(s_));
  return e;
}

ContextDone SetupContextForConn(ContextPtr ctx, ConnPtr c) {
  ContextDone d;
  d.ctx_ = ctx;
  auto stopped = d.stopped_;
  d.reg_ = std::make_shared<Context::Registration>(ctx->AfterFunc([c, stopped]() mutable {
    // Its own task: the context may end on a thread that must not wait for a close.
    runtime::Go([c, stopped]() mutable {
      c->Close();
      stopped.Close();
    });
  }));
  return d;
}

Task<void> ContextDone::operator()(Error* err) {
  // A successful Stop means the close was never launched. Otherwise this waits until that close
  // has finished, then replaces the caller's error with the context's, if err is not null.
  if (reg_->Stop()) co_return;
  (void)co_await stopped_.Recv();
  if (auto e = ctx_->Err(); e && err) *err = e;
}

size_t WebSocketHeaderLen(uint64_t n, bool masked) {
  // A length of 125 takes 2 bytes, 126 takes 4 and 65536 takes 10; a mask key adds 4 more.
  return (n <= 125 ? 2 : n <= 65535 ? 4 : 10) + (masked ? 4 : 0);
}

void PutWebSocketHeader(std::byte* out, uint8_t opcode, uint64_t n, bool masked, uint32_t key) {
  // The high bit marks a final frame, so each header describes an unfragmented message or the last
  // fragment. The caller provides WebSocketHeaderLen(n, masked) bytes; a length of 300 is written
  // as 126, 1, 44.
  out[0] = std::byte(0x80 | opcode);
  uint8_t m = masked ? 0x80 : 0;
  size_t i = 2;
  if (n <= 125) {
    out[1] = std::byte(m | n);
  } else if (n <= 65535) {
    out[1] = std::byte(m | 126);
    out[2] = std::byte(n >> 8);
    out[3] = std::byte(n);
    i = 4;
  } else {
    out[1] = std::byte(m | 127);
    for (int k = 0; k < 8; ++k) out[2 + k] = std::byte(n >> (56 - 8 * k));
    i = 10;
  }
  if (!masked) return;
  // The key goes out low byte first, the same order in which MaskWebSocket applies it.
  for (int k = 0; k < 4; ++k) out[i + k] = std::byte(key >> (8 * k));
}

void MaskWebSocket(uint32_t key, std::span<std::byte> b) {
  auto* p = reinterpret_cast<unsigned char*>(b.data());
  size_t n = b.size();
  if (n >= 8) {
    // The key is doubled to cover 8 bytes, and swapped on big-endian machines so its low byte
    // still meets the first payload byte. Masking twice with one key restores the data. Every call
    // starts at the low byte, so a payload masked in pieces must be cut at multiples of 4.
    uint64_t k64 = uint64_t(key) | uint64_t(key) << 32;
    if constexpr (std::endian::native == std::endian::big) k64 = __builtin_bswap64(k64);
    auto xor8 = [&](size_t words) {
      for (size_t i = 0; i < words; ++i) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        v ^= k64;
        std::memcpy(p, &v, 8);
        p += 8;
      }
    };
    for (size_t block : {128u, 64u, 32u, 16u, 8u}) {
      while (n >= block) {
        xor8(block / 8);
        n -= block;
      }
    }
  }
  while (n >= 4) {
    p[0] ^= static_cast<unsigned char>(key);
    p[1] ^= static_cast<unsigned char>(key >> 8);
    p[2] ^= static_cast<unsigned char>(key >> 16);
    p[3] ^= static_cast<unsigned char>(key >> 24);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n) {
    *p++ ^= static_cast<unsigned char>(key);
    // Brings the next key byte into the low position for the last 1 to 3 bytes.
    key = std::rotr(key, 8);
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + guid.size());
  in.append(key);
  in.append(guid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The 20-byte digest encodes to 28 characters plus a terminating zero, which fits; len leaves
  // out the zero.
  unsigned char out[32];
  int len = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

}  // namespace korvel::net
