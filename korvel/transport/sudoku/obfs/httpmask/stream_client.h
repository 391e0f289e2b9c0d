// The client's side of the stream and poll modes: one download request kept in flight and uploads batched into
// POSTs, behind an ordinary connection. Poll mode carries every byte as base64 lines.
#pragma once

#include "korvel/component/http/message.h"
#include "korvel/transport/sudoku/obfs/httpmask/queued_conn.h"
#include "korvel/transport/sudoku/obfs/httpmask/tunnel_client.h"

namespace korvel::sudoku::httpmask {

class streamSplitConn final : public queuedConn {
 public:
  streamSplitConn(const sessionDialInfo& info, bool poll);
  Error Close() override {
    shutdown({});
    return {};
  }
  // Closes with err (the first one stays) and sends the session's close request.
  void shutdown(Error err);
  // Starts the two tasks; once, right after construction.
  void start();

 private:
  struct flushResult {
    Error err;
    int code = 0;  // the status of a refused upload
  };
  net::Task<void> pullLoop();
  net::Task<void> pushLoop();
  net::Task<flushResult> flushOnce(ContextPtr parent);
  net::Task<Error> retryingFlush(ContextPtr parent);
  net::Task<void> finishPush(bool sawClose);
  // Into the upload buffer, flushing first when it would grow past a body's limits.
  net::Task<Error> addPayload(Payload p);
  std::string mode() const { return poll_ ? "poll" : "stream"; }
  // False when the conn closed first.
  net::Task<bool> waitOrClosed(std::chrono::nanoseconds d);
  std::shared_ptr<streamSplitConn> self() { return std::static_pointer_cast<streamSplitConn>(shared_from_this()); }

  bool poll_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  tunnelHTTPClientPtr client_;
  std::string pushURL_, pullURL_, finURL_, closeURL_, headerHost_;
  tunnelAuthPtr auth_;
  TunnelClock clock_;
  std::string buf_;  // upload bytes (poll: lines) not yet sent
  size_t raw_ = 0;   // the bytes buf_ carries
  std::mutex closeMu_;
  bool pushAlive_ = true;
};

// None without a client in the info.
std::shared_ptr<streamSplitConn> newStreamSplitConnFromInfo(const sessionDialInfo& info);
std::shared_ptr<streamSplitConn> newPollConnFromInfo(const sessionDialInfo& info);
// A session of mode "stream" or "poll", then its conn and the early handshake or the upgrade.
net::Task<Result<net::ConnPtr>> dialSessionConn(ContextPtr ctx, std::string serverAddress, std::string mode,
                                                TunnelDialOptions opts);
net::Task<Result<net::ConnPtr>> dialSessionConnWithClient(ContextPtr ctx, tunnelHTTPClientPtr client,
                                                          httpClientTarget target, std::string mode,
                                                          TunnelDialOptions opts);

}  // namespace korvel::sudoku::httpmask
