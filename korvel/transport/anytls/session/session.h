// A session: many streams over one connection in 7-byte frames. The same code runs both ends; a client session
// holds its first frames back until its first open and shapes its first packets by the padding scheme.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/anytls/padding/padding.h"
#include "korvel/transport/anytls/session/frame.h"

namespace korvel::anytls::session {

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Stream final : public net::Conn {
 public:
  struct Private {};
  Stream(Private, uint32_t id, SessionPtr sess, std::function<void()> dieHook);
  ~Stream() override;

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Sends Finish in the background; the closed-pipe error for a stream already closed by this end.
  Error Close() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetDeadline(net::Deadline t) override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;

  uint32_t ID() const { return id_; }
  // The open-result report (server): only the first counts, sent to version-2 peers only.
  net::Task<Error> HandshakeSuccess();
  net::Task<Error> HandshakeFailure(const Error& err);
  // Closes the whole session.
  void Abort();
  // The session's EndedUnheard.
  Error EndedUnheard() const;

 private:
  friend class Session;
  Error closeWithError(const Error& err);
  // Closed with its session: reads fail with why, or the closing error when empty.
  void closeLocally(const Error& why = {});
  void runDieHook();

  uint32_t id_;
  SessionPtr sess_;
  std::shared_ptr<net::deadline::PipeEnd> pipeR_, pipeW_;
  net::deadline::PipeDeadline writeDeadline_;
  std::function<void()> dieHook_;
  std::atomic<bool> hookRan_{false};
  std::mutex stateLock_;
  Error dieErr_;
  std::atomic<bool> reported_{false};
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using NewStreamFn = std::function<net::Task<void>(StreamPtr)>;
  struct Private {};
  Session(Private, net::ConnPtr conn, padding::HolderPtr holder, bool isClient, NewStreamFn onNewStream);
  ~Session();

  static SessionPtr NewClientSession(net::ConnPtr conn, padding::HolderPtr holder);
  static SessionPtr NewServerSession(net::ConnPtr conn, padding::HolderPtr holder, NewStreamFn onNewStream);

  // Client: queues the settings and starts the receive loop in a task of its own. Server: runs the receive loop
  // and returns when it ends.
  net::Task<void> Run();
  // The first call closes every stream and the connection; later calls return the closed-pipe error.
  Error Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Client only: a new stream whose close runs hook.
  net::Task<Result<StreamPtr>> OpenStream(std::function<void()> hook);

  // Run once when the session closes (the pool's).
  void SetDieHook(std::function<void()> hook) { dieHook_ = std::move(hook); }
  uint8_t PeerVersion() const { return peerVersion_.load(); }
  // How long a reused session waits for an open's result; three seconds unless a test says otherwise.
  void SetOpenWatch(std::chrono::steady_clock::duration d) { openWatch_ = d; }
  size_t StreamCount() const;
  // The failure of the connection's read when the server ended the session before sending it a single frame
  // (what it does to a wrong password); empty otherwise.
  Error EndedUnheard() const;

  // The pool's key and idle time, guarded by the pool's lock.
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point idleSince{};

 private:
  friend class Stream;
  net::Task<Error> recvLoop();
  net::Task<Error> recvFrames(bool& settingsReceived);
  net::Task<Error> handleClientSettings(std::span<const std::byte> payload, bool& settingsReceived);
  net::Task<Result<size_t>> writeControlFrame(uint8_t cmd, uint32_t id, std::span<const std::byte> payload);
  net::Task<Result<size_t>> writeDataFrame(uint32_t id, std::span<const std::byte> data);
  net::Task<Result<size_t>> writeConn(std::span<const std::byte> b);
  net::Task<Error> writePhysical(std::span<const std::byte> b);
  net::Task<Error> writeShaped(std::span<const std::byte> b, const padding::PaddingFactory& f, uint32_t pkt);
  void streamClosed(uint32_t id);
  void stopOpenWatch();

  net::ConnPtr conn_;
  net::ConnPtr reader_;
  padding::HolderPtr padding_;
  const bool isClient_;
  NewStreamFn onNewStream_;

  net::packet::AsyncMutex connLock_;
  // Guarded by connLock_.
  bool buffering_ = false;
  bool sendPadding_ = false;
  std::vector<std::byte> buffer_;

  mutable std::shared_mutex streamLock_;
  std::map<uint32_t, StreamPtr> streams_;
  std::atomic<uint32_t> streamId_{0};
  std::atomic<bool> closed_{false};
  std::function<void()> dieHook_;
  std::mutex synDoneLock_;
  std::function<void()> synDone_;
  std::chrono::steady_clock::duration openWatch_ = std::chrono::seconds(3);
  std::atomic<uint8_t> peerVersion_{0};
  std::atomic<uint32_t> pktCounter_{0};
  std::atomic<bool> heard_{false};
  mutable std::mutex peerEndLock_;
  Error peerEnd_;  // why the connection's read ended, when it ended first
};

}  // namespace korvel::anytls::session
