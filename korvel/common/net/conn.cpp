#include "korvel/common/net/conn.h"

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
  b.Release();
  if (!r) co_return r.error();
  co_return Error();
}

namespace {
std::atomic<DebugLogFn> debugLog{nullptr};
}
void SetDebugLog(DebugLogFn fn) { debugLog.store(fn, std::memory_order_release); }
void DebugLog(std::string_view line) {
  if (auto fn = debugLog.load(std::memory_order_acquire)) fn(line);
}

}  // namespace korvel::net
