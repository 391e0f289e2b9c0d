// The tunnel server of the HTTP mask: it looks at the first bytes of every accepted connection, hands back what
// is not a tunnel request (every byte replayed), routes tunnel requests by mode, method, path and query, opens
// and closes sessions, and answers or marks for the fallback what it refuses.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvel/common/base/context.h"
#include "korvel/common/net/bufio.h"
#include "korvel/transport/sudoku/obfs/httpmask/auth.h"
#include "korvel/transport/sudoku/obfs/httpmask/halfpipe.h"

namespace korvel::sudoku::httpmask {

class requestBodyReader;

enum HandleResult : int { HandlePassThrough = 0, HandleStartTunnel = 1, HandleDone = 2 };

struct httpRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-case names; the first value of a repeated name
};

struct readHeaderResult {
  std::optional<httpRequestHeader> head;  // none on an error
  Bytes consumed;                         // every byte the head reader took, a cut line included
  Bytes ahead;                            // what the reader holds beyond the head
  Error err;
};
net::Task<readHeaderResult> readHTTPHeader(net::BufReader& r);
Bytes readAllBuffered(net::BufReader& r);

// Replays bytes already read before reading on; keeps what was read before the hand-over for a fallback.
class preBufferedConn final : public net::Conn {
 public:
  preBufferedConn(net::ConnPtr c, Bytes replay, bool rejected = false)
      : c_(std::move(c)), buf_(replay), recorded_(std::move(replay)), rejected_(rejected) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override;
  Error CloseRead();
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }

  bool IsHTTPMaskRejected() const { return rejected_; }
  // What a fallback must receive first; none when nothing was read.
  std::optional<Bytes> GetBufferedAndRecorded() const;
  // The stream already ended (a prefix cut short): after the replay, reads give this error instead of reading a
  // socket that reported its end once.
  void setEnded(Error e) { ended_ = std::move(e); }

 private:
  net::ConnPtr c_;
  Bytes buf_;
  size_t off_ = 0;
  Bytes recorded_;
  bool rejected_;
  Error ended_;
};
std::shared_ptr<preBufferedConn> newPreBufferedConn(net::ConnPtr c, Bytes replay);
std::shared_ptr<preBufferedConn> newRejectedPreBufferedConn(net::ConnPtr c, Bytes replay);

// "HTTP/1.1 <code> <reason>" with a text body and "Connection: close"; an empty body is the reason phrase.
net::Task<Error> writeSimpleHTTPResponse(net::Conn& w, int code, std::string_view body);

struct tunnelSession {
  halfPipePtr conn;
  SysTime lastActive;
};

struct HandleOutcome {
  HandleResult result = HandleDone;
  net::ConnPtr conn;
  Error err;
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  struct Private {};
  TunnelServer(Private) {}
  ~TunnelServer();

  net::Task<HandleOutcome> HandleConn(net::ConnPtr c);

  net::Task<HandleOutcome> sessionAuthorize(net::ConnPtr c, Bytes early);
  bool sessionHas(const std::string& token);
  std::optional<tunnelSession> sessionGet(const std::string& token);
  void sessionClose(const std::string& token);
  void sessionCloseWrite(const std::string& token);
  size_t sessionCount();

  std::string mode;
  std::string pathRoot;
  bool passThroughOnReject = false;
  tunnelAuthPtr auth;
  std::chrono::nanoseconds pullReadTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds sessionTTL{std::chrono::seconds(120)};
  std::shared_ptr<const TunnelServerEarlyHandshake> earlyHandshake;
  // The prefix and the whole head must arrive within this.
  std::chrono::nanoseconds headReadTimeout{std::chrono::seconds(5)};
  TunnelClock clock;

 private:
  friend std::shared_ptr<TunnelServer> NewTunnelServer(std::string_view, std::string_view, std::string_view,
                                                      std::chrono::seconds, bool, std::chrono::nanoseconds,
                                                      std::chrono::nanoseconds,
                                                      std::shared_ptr<const TunnelServerEarlyHandshake>);
  net::Task<HandleOutcome> routeSessionRequest(net::ConnPtr c, const httpRequestHeader& h, Bytes consumed,
                                               Bytes ahead, std::string_view handlerMode);
  net::Task<HandleOutcome> reject(net::ConnPtr c, Bytes replay, int code, std::string_view text);
  // A session's download: chunks of its bytes, or in poll mode chunks of base64 lines.
  net::Task<HandleOutcome> pullSession(net::ConnPtr c, std::string token, bool poll);
  // Uploads into a session: the body's bytes, or in poll mode its base64 lines.
  net::Task<HandleOutcome> streamPush(net::ConnPtr c, std::string token, std::shared_ptr<requestBodyReader> body);
  net::Task<HandleOutcome> pollPush(net::ConnPtr c, std::string token, std::shared_ptr<requestBodyReader> body);
  // The stream mode's single request that carries both directions.
  net::Task<HandleOutcome> streamDuplex(net::ConnPtr c, std::map<std::string, std::string> headers, Bytes ahead);
  // The WebSocket mode: the upgrade's checks, the 101 answer and the framed stream.
  net::Task<HandleOutcome> handleWS(net::ConnPtr c, const httpRequestHeader& h, Bytes consumed, Bytes ahead);
  void reapLater(std::string token);

  std::mutex mu_;
  std::map<std::string, tunnelSession> sessions_;
  ContextPtr life_;  // ends with the server; reapers stop with it
  CancelFunc end_;
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

// Zero or less for the time-outs gives 10 s (pull reads) and 120 s (session idle time).
TunnelServerPtr NewTunnelServer(std::string_view mode, std::string_view pathRoot, std::string_view authKey,
                                std::chrono::seconds skew, bool passThroughOnReject,
                                std::chrono::nanoseconds pullReadTimeout, std::chrono::nanoseconds sessionTTL,
                                std::shared_ptr<const TunnelServerEarlyHandshake> earlyHandshake);

// 16 random bytes in unpadded base64url: 22 characters.
Result<std::string> newSessionToken();

}  // namespace korvel::sudoku::httpmask
