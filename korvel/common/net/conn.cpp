/*
 * Supplies the default buffer operations of Conn, the loops that turn partial reads and writes
 * into complete ones, and a process-wide debug log hook.
 */
#include "korvel/common/net/conn.h"

#include <algorithm>
#include <atomic>

#include "korvel/common/net/log_hook.h"

namespace korvel::net {

const Error& ErrCloseWriteUnsupported() {
  static const Error& e = *new Error("close write not supported");
  return e;
}

Task<Error> Conn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Read(b.FreeBytes());
  if (!r) co_return r.error();
  b.Extend(*r);
  co_return Error();
}

Task<Error> Conn::WriteBuffer(buf::Buffer b) {
  auto r = co_await Write(b.Bytes());
  // Released before the result is checked, so a failed write gives the storage back too.
  b.Release();
  if (!r) co_return r.error();
  co_return Error();
}

Task<Error> ReadFull(Conn& c, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    if (!r) {
      // If 3 of 8 bytes arrived before the end, the caller learns that a message was cut; with
      // none, the plain ErrEOF passes through.
      if (got > 0 && r.error().Is(ErrEOF())) co_return ErrUnexpectedEOF();
      co_return r.error();
    }
    got += *r;
  }
  co_return Error();
}

Task<Error> ReadFull(Conn& c, std::span<uint8_t> buf) { return ReadFull(c, std::as_writable_bytes(buf)); }

Task<Error> WriteFull(Conn& c, std::span<const std::byte> buf) {
  while (!buf.empty()) {
    auto r = co_await c.Write(buf);
    if (!r) co_return r.error();
    if (*r == 0) co_return ErrShortWrite();
    // The clamp keeps subspan within bounds if a writer reports more than it was given.
    buf = buf.subspan(std::min(*r, buf.size()));
  }
  co_return Error();
}

Task<Error> WriteFull(Conn& c, std::span<const uint8_t> buf) { return WriteFull(c, std::as_bytes(buf)); }

namespace {
std::atomic<DebugLogFn> debugLog{nullptr};
}
void SetDebugLog(DebugLogFn fn) { debugLog.store(fn, std::memory_order_release); }
void DebugLog(std::string_view line) {
  // Loaded once, so a concurrent SetDebugLog cannot clear the pointer between the test and the
  // call.
  if (auto fn = debugLog.load(std::memory_order_acquire)) fn(line);
}

}  // namespace korvel::net
