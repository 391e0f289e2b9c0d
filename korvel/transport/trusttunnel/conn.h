// One tunnel end (`httpConn`) and the forms it takes: a byte stream, a UDP packet connection in either
// direction, and the ICMP echo connection. The client writes into a pipe that is its request body and reads
// the response body once the answer is in; the server writes its response and reads the request body.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/http/server.h"
#include "korvel/transport/trusttunnel/protocol.h"

namespace korvel::trusttunnel {

template <class T>
using Task = net::Task<T>;

// Where one end's bytes go.
class tunnelWriter {
 public:
  virtual ~tunnelWriter() = default;
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  // The flusher: sends what was written (the server's response); nothing on the client.
  virtual Task<Error> Flush() { co_return Error(); }
  virtual Error Close() { return {}; }
  // Ends this direction only: the request body's end (END_STREAM) on the client; a response cannot.
  virtual Error CloseWrite() { return net::ErrCloseWriteUnsupported(); }
};
using tunnelWriterPtr = std::shared_ptr<tunnelWriter>;

// Where the peer's bytes come from.
class tunnelBody {
 public:
  virtual ~tunnelBody() = default;
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  virtual Error Close() = 0;
};
using tunnelBodyPtr = std::shared_ptr<tunnelBody>;

// The server's response writer, usable only while its request is served: Detach waits out a write in progress
// and fails every later one with ErrNetClosing.
class responseSink final : public tunnelWriter {
 public:
  explicit responseSink(http::ResponseWriter& w) : w_(&w) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Error> Flush() override;
  Task<void> Detach();

 private:
  Chan<int> turn_{1};
  http::ResponseWriter* w_;
};

// The request body of a server end.
class requestBody final : public tunnelBody {
 public:
  explicit requestBody(http::ReaderPtr r) : r_(std::move(r)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Error Close() override;

 private:
  http::ReaderPtr r_;
  std::atomic<bool> closed_{false};
};

class httpConn : public std::enable_shared_from_this<httpConn> {
 public:
  httpConn(tunnelWriterPtr writer, HostPort local, HostPort remote);
  ~httpConn();

  // The first call stores body and err and wakes the readers; a body that comes after an error is closed.
  void setup(tunnelBodyPtr body, Error err);
  Error Close();
  Error CloseWrite() { return writer_ ? writer_->CloseWrite() : net::ErrCloseWriteUnsupported(); }
  // All three set one deadline: a passed one closes the tunnel, the zero time clears it.
  Error SetDeadline(net::Deadline t);
  HostPort LocalAddr() const;
  HostPort RemoteAddr() const;
  void setAddrs(HostPort local, HostPort remote);
  void setCancel(std::function<void()> cancel);
  // Runs at most once, on close.
  void setCloseFn(std::function<void()> fn);

  // Waits for setup: the body, or the stored error.
  Task<Result<tunnelBodyPtr>> waitBody();
  // A write that fails with the tunnel's error once the tunnel has failed.
  Task<Result<size_t>> writeFlush(std::span<const std::byte> b);
  Task<Error> readFull(std::span<std::byte> b);

 private:
  struct timerState;
  tunnelWriterPtr writer_;
  mutable std::mutex mu_;
  bool setupDone_ = false;
  tunnelBodyPtr body_;
  Error createErr_;
  Chan<int> created_{0};
  std::function<void()> cancelFn_;
  std::function<void()> closeFn_;
  HostPort local_, remote_;
  std::shared_ptr<timerState> deadline_;
};
using httpConnPtr = std::shared_ptr<httpConn>;

// The stream form.
class tcpConn final : public net::Conn {
 public:
  explicit tcpConn(httpConnPtr c) : c_(std::move(c)) {}
  ~tcpConn() override;
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  const httpConnPtr& tunnel() const { return c_; }

 private:
  httpConnPtr c_;
};

struct ReadWaitOptions {
  size_t FrontHeadroom = 0;
  size_t RearHeadroom = 0;
  size_t MTU = 0;
};

// The UDP forms: frames as datagrams. Writes of one connection are not serialised: a frame without front
// headroom takes two writes.
class packetConn : public net::EnhancePacketConn, public net::BufferPacketConn {
 public:
  explicit packetConn(httpConnPtr c) : c_(std::move(c)) {}
  ~packetConn() override;

  // net::PacketConn
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override;
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const { return c_->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  // net::EnhancePacketConn
  Task<net::PacketRead> WaitReadFrom() override;
  // net::BufferPacketConn
  Task<Result<HostPort>> ReadPacket(buf::Buffer& b) override;
  Task<Error> WritePacket(buf::Buffer b, const HostPort& to) override;

  // A new 16384-byte buffer shaped by the read-wait settings holding one datagram.
  Task<Result<std::pair<buf::Buffer, HostPort>>> WaitReadPacket();
  virtual size_t FrontHeadroom() const = 0;
  // Stores the settings; there is no other read waiter.
  bool InitializeReadWaiter(const ReadWaitOptions& o) {
    opts_ = o;
    return false;
  }
  const httpConnPtr& tunnel() const { return c_; }

 protected:
  // One frame's payload into b (at most b.size()): its address.
  virtual Task<Result<std::pair<size_t, HostPort>>> readFrame(std::span<std::byte> b) = 0;
  virtual Task<Error> writeFrame(buf::Buffer b, const HostPort& to) = 0;

  httpConnPtr c_;
  ReadWaitOptions opts_;
};

// Client to server frames out, server frames in.
class clientPacketConn final : public packetConn {
 public:
  using packetConn::packetConn;
  size_t FrontHeadroom() const override { return 296; }

 protected:
  Task<Result<std::pair<size_t, HostPort>>> readFrame(std::span<std::byte> b) override;
  Task<Error> writeFrame(buf::Buffer b, const HostPort& to) override;
};

class serverPacketConn final : public packetConn {
 public:
  using packetConn::packetConn;
  size_t FrontHeadroom() const override { return ServerFrameHeader; }

 protected:
  Task<Result<std::pair<size_t, HostPort>>> readFrame(std::span<std::byte> b) override;
  Task<Error> writeFrame(buf::Buffer b, const HostPort& to) override;
};

class IcmpConn {
 public:
  explicit IcmpConn(httpConnPtr c) : c_(std::move(c)) {}
  ~IcmpConn() { c_->Close(); }
  // Client side.
  Task<Error> WritePing(const IcmpRequest& r);
  Task<Result<IcmpReply>> ReadPing();
  // Server side.
  Task<Result<IcmpRequest>> ReadPingRequest();
  Task<Error> WritePingResponse(const IcmpReply& r);
  Error Close() { return c_->Close(); }
  const httpConnPtr& tunnel() const { return c_; }

 private:
  httpConnPtr c_;
};
using IcmpConnPtr = std::shared_ptr<IcmpConn>;

}  // namespace korvel::trusttunnel
