// Sending an HTTP/2 session's queued frames, for the client and the server connection alike.
#pragma once

#include <nghttp2/nghttp2.h>

#include <mutex>
#include <string>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"

namespace korvel::http::detail {

// The receive windows both sides announce. A stream's window is given back only as its reader takes the data, so
// it bounds what the stream can queue here for a reader slower than its peer. The connection's is large: one
// that the streams share would let a few readers that pause (a held download) stall every other stream on it.
inline constexpr int32_t kH2StreamWindow = 4 << 20;
inline constexpr int32_t kH2ConnectionWindow = 1 << 30;

// Writes what the session has queued until it wants to write no more or `dead` is set (both read under `mu`).
// One sender at a time, and never a wait for it: a task that queued a frame while another is writing leaves it
// to that task (`turn` is a one-slot channel), so a blocked write never stops the reads that would unblock it,
// and frames go out in the order the session made them.
inline net::Task<Error> SendQueuedFrames(nghttp2_session* s, std::mutex& mu, Chan<int>& turn, const bool& dead,
                                         net::Conn& c) {
  for (;;) {
    if (!turn.TrySend(0)) co_return Error();
    Error e;
    for (;;) {
      std::string out;
      {
        std::lock_guard lk(mu);
        for (; !dead;) {
          const uint8_t* p = nullptr;
          ssize_t n = nghttp2_session_mem_send(s, &p);
          if (n <= 0) break;
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
      }
      if (out.empty()) break;
      if ((e = co_await net::WriteFull(c, std::as_bytes(std::span(out.data(), out.size()))))) break;
    }
    turn.TryRecv();
    if (e) co_return e;
    bool more;
    {
      std::lock_guard lk(mu);
      more = !dead && nghttp2_session_want_write(s);
    }
    if (!more) co_return Error();
  }
}

}  // namespace korvel::http::detail
