// The core's end of the application's pipe. The application serves a Unix socket (a named pipe on the other
// platform) and the core dials it once: busy is retried, a missing socket is not waited for, and a server run by
// another user is refused. Frames leave through one writer per link, so each stays whole and no sender waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"

namespace tarvolen::ipc {

// How many frames of the bounded class may wait: queued and not yet written.
struct FrameBound {
  std::size_t frames = 0;
  std::size_t bytes = 0;  // header included
};

struct PipeDialOptions {
  std::chrono::milliseconds deadline{2000};  // the whole attempt
  std::chrono::milliseconds busyRetry{10};   // wait between attempts while the server's backlog is full
};

class PipeClient {
 public:
  using WriteErrorHandler = std::function<void(const korvel::Error&)>;

  // Opens the socket at `path`. Fails at once when it is missing or refused, with a time-out error when the
  // server stayed busy (EAGAIN) until the deadline, and when the server's user is not trusted: it must be this
  // process's user or, for a root process, the owner of the socket's directory, which nobody else may write.
  static korvel::Result<std::shared_ptr<PipeClient>> Dial(const std::string& path, PipeDialOptions opt = {});

  ~PipeClient();

  // The next payload. ErrEOF when the stream ends between frames (a reset counts as that end),
  // ErrUnexpectedEOF inside one, the frame-size error for a header over the limit (nothing more is read).
  // One reader at a time.
  korvel::runtime::Task<korvel::Result<std::string>> ReadFrame();

  // Queues one frame and returns at once; the link's writer writes frames in queue order, each in one write.
  // A payload over the limit is refused with the frame-size error. Write failures go to the handler.
  korvel::Error Send(std::string_view payload);
  // Queues one frame of the bounded class (events) behind whatever is queued, unless the bounded frames waiting
  // would then pass the bound in count or bytes: that refusal is ErrQueueFull. A frame alone is never refused
  // for its size (up to the frame limit). Frames of Send are never refused and do not count against it.
  korvel::Error TrySend(std::string_view payload, FrameBound bound);
  void SetWriteErrorHandler(WriteErrorHandler h);
  // Frames queued and not yet written.
  std::size_t Pending() const;
  // Bounded frames not yet written completely (the one being written counts).
  std::size_t PendingBounded() const;

  // The user of the process at the other end (SO_PEERCRED), none when unknown.
  std::optional<uid_t> PeerUID() const;

  // Closes both directions; a pending read ends, later frames fail in the writer.
  void Close();

  struct Impl;
  explicit PipeClient(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// The frame-size error ("IPC frame exceeds 33554432 bytes").
const korvel::Error& ErrFrameTooLarge();
// A bounded frame refused because its class is at its bound.
const korvel::Error& ErrQueueFull();

}  // namespace tarvolen::ipc
