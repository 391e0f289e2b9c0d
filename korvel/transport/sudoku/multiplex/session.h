// Many TCP streams over one Sudoku connection: 9-byte frame headers (type, stream id, length), four frame types,
// no flow control and no keep-alive. The client opens streams; a server session hands them out by AcceptStream.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"

namespace korvel::sudoku::multiplex {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t frameOpen = 1, frameData = 2, frameClose = 3, frameReset = 4;
inline constexpr size_t headerSize = 9;
inline constexpr uint32_t maxFrameSize = 262144;
inline constexpr uint32_t maxDataPayload = 131072;
inline constexpr int64_t maxQueuedBytes = 4194304;

class Session;
using SessionPtr = std::shared_ptr<Session>;

namespace detail {
// Parked coroutines under their owner's mutex; every wait re-checks its condition after a wake.
class asyncCond;
}  // namespace detail

class stream final : public net::Conn {
 public:
  struct Private {};
  stream(Private, SessionPtr session, uint32_t id);
  ~stream() override;

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Sends the close frame in a task of its own; a second call does nothing.
  Error Close() override;
  Error CloseWrite() override { return Close(); }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error SetDeadline(net::Deadline) override { return {}; }

  Error CloseRead() { return Close(); }
  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  // Run by the read loop: waits while the unread bytes would pass the limit; drops the payload once closed.
  net::Task<void> enqueue(Bytes payload);
  void closeNoSend(Error err);
  Error closedErr();

  std::weak_ptr<Session> session_;
  const uint32_t id_;
  std::mutex mu_;
  std::shared_ptr<detail::asyncCond> cond_;
  bool closed_ = false;
  Error closeErr_;
  Bytes readBuf_;
  size_t readOff_ = 0;
  std::deque<Bytes> queue_;
  int64_t queuedBytes_ = 0;
};
using streamPtr = std::shared_ptr<stream>;

struct acceptEvent {
  streamPtr stream;
  Bytes payload;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Private {};
  Session(Private, net::ConnPtr conn, bool server);
  ~Session();

  // "nil conn" without a connection. The read loop runs in a task of its own.
  static Result<SessionPtr> NewClientSession(net::ConnPtr conn);
  static Result<SessionPtr> NewServerSession(net::ConnPtr conn);

  net::Task<Result<net::ConnPtr>> OpenStream(Bytes payload);
  struct Accepted {
    net::ConnPtr conn;
    Bytes payload;
  };
  net::Task<Result<Accepted>> AcceptStream();
  // Closes with the closed-pipe error; always succeeds.
  Error Close();
  bool IsClosed();
  // Why the session closed; the closed-pipe error while none is set.
  Error closedErr();

  // Where the id counter stands, for tests of the wrap.
  void setNextIDForTest(uint32_t v);
  size_t streamCount();

 private:
  friend class stream;
  net::Task<void> readLoop();
  net::Task<Error> sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  net::Task<void> sendReset(uint32_t id, std::string reason);
  void closeWithError(Error err);
  // None after a full turn of the counter onto open streams.
  std::optional<uint32_t> nextStreamID();
  void remove(uint32_t id, const stream* s);
  net::Task<void> deliver(acceptEvent ev);

  net::ConnPtr conn_;
  const bool server_;
  net::packet::AsyncMutex writeMu_;
  std::mutex streamsMu_;
  std::map<uint32_t, streamPtr> streams_;
  uint32_t nextID_ = 0;
  Error closeErr_;
  bool closed_ = false;
  std::optional<Chan<acceptEvent>> acceptCh_;
};

}  // namespace korvel::sudoku::multiplex
