// The record-layer session of either side over a kernel connection: one writer of raw at a time in sealing order,
// reads fed to the session, application data kept until read. UConn (client) and ServerConn (server) are this
// driver with their session.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"

namespace korvel::tls {

template <class Session>
struct ConnDriver {
  net::ConnPtr raw;
  mutable std::mutex mu;  // guards session
  std::unique_ptr<Session> session;
  Chan<int> turn{1};  // one writer of raw at a time, in sealing order
  std::string app;    // received, not yet read
  std::byte in[16384 + 512];

  // Sends what the session queued, waiting for the turn.
  net::Task<Error> flush() {
    if (auto r = co_await turn.Send(0); !r) co_return r.error();
    co_return co_await drain();
  }

  // Sends what the session queued unless another task holds the turn; that task sends it before it lets go. A
  // reader must not wait for a writer: the writer may be waiting for a peer that waits for this reader.
  net::Task<Error> flushIfFree() {
    if (!turn.TrySend(0)) co_return Error();
    co_return co_await drain();
  }

  // Holding the turn: writes until nothing is queued. The turn is let go under the session's lock once the queue
  // is seen empty, so output queued by a task that found the turn taken is never left behind.
  net::Task<Error> drain() {
    for (;;) {
      std::string out;
      {
        std::lock_guard lk(mu);
        out = session->TakeOutput();
        if (out.empty()) {
          turn.TryRecv();
          co_return Error();
        }
      }
      if (auto e = co_await net::WriteFull(*raw, std::as_bytes(std::span(out.data(), out.size())))) {
        turn.TryRecv();
        co_return e;
      }
    }
  }

  // Reads once from raw into the session.
  net::Task<Error> fill() {
    auto r = co_await raw->Read(std::span(in, sizeof in));
    if (!r) co_return r.error();
    std::lock_guard lk(mu);
    if (auto e = session->Feed(std::string_view(reinterpret_cast<const char*>(in), *r))) co_return e;
    app += session->TakeAppData();
    co_return Error();
  }

  // Runs the handshake to its end (the client's hello is already queued); raw is closed when it fails.
  net::Task<Error> handshake(std::string_view eofText) {
    Error e;
    while (!e) {
      e = co_await flush();
      if (e) break;
      {
        std::lock_guard lk(mu);
        if (session->HandshakeDone()) break;
      }
      e = co_await fill();
      if (e == ErrEOF()) e = Error(std::string(eofText));
    }
    if (e) {
      co_await flush();  // the alert, when there is one
      raw->Close();
    }
    co_return e;
  }

  net::Task<Result<size_t>> read(std::span<std::byte> buf) {
    for (;;) {
      bool pumped = false;
      {
        std::lock_guard lk(mu);
        if (app.empty()) {
          // Records held behind data already read are opened only now.
          if (auto e = session->Feed({})) co_return Fail(e);
          app += session->TakeAppData();
          pumped = true;
        }
        if (!app.empty()) {
          size_t n = std::min(buf.size(), app.size());
          std::memcpy(buf.data(), app.data(), n);
          app.erase(0, n);
          co_return n;
        }
        if (session->PeerClosed()) co_return Fail(ErrEOF());
      }
      if (pumped) {
        if (auto e = co_await flushIfFree()) co_return Fail(e);
      }
      if (auto e = co_await fill()) co_return Fail(e);
      // Key update answers and alerts go out at once.
      if (auto e = co_await flushIfFree()) co_return Fail(e);
    }
  }

  // What the session holds for a flow that takes the connection over: opened bytes not yet read, then bytes
  // not yet opened. Each is handed out once.
  std::vector<std::byte> takeInput() {
    std::lock_guard lk(mu);
    app += session->TakeAppData();
    auto* p = reinterpret_cast<const std::byte*>(app.data());
    std::vector<std::byte> out(p, p + app.size());
    app.clear();
    return out;
  }
  std::vector<std::byte> takeRawInput() {
    std::lock_guard lk(mu);
    std::string raw = session->TakeUnprocessed();
    auto* p = reinterpret_cast<const std::byte*>(raw.data());
    return std::vector<std::byte>(p, p + raw.size());
  }
  uint16_t version() const {
    std::lock_guard lk(mu);
    return session->HandshakeDone() ? session->State().version : 0;
  }
  bool handshakeDone() const {
    std::lock_guard lk(mu);
    return session->HandshakeDone();
  }

  // The data is sealed only once this task holds the turn: a reader that found the turn free would otherwise
  // take it over and block on raw while the peer, not read, waits for us to read.
  net::Task<Result<size_t>> write(std::span<const std::byte> buf) {
    if (auto r = co_await turn.Send(0); !r) co_return Fail(r.error());
    Error sealed;
    {
      std::lock_guard lk(mu);
      sealed = session->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
    }
    if (sealed) {
      turn.TryRecv();
      co_return Fail(sealed);
    }
    if (auto e = co_await drain()) co_return Fail(e);
    co_return buf.size();
  }
};

}  // namespace korvel::tls
