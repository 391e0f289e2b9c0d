// Proxied streams as gRPC bidirectional calls: each stream is one HTTP/2 POST whose bodies carry length-prefixed
// messages with one bytes field. A Transport owns one HTTP/2 connection, a Client pools a few per outbound,
// and NewServerHandler turns matching requests of the kernel's HTTP server back into streams.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/http/server.h"
#include "korvel/transport/tls/tls.h"

namespace korvel::gun {

// "/" + name + "/Tun", or name itself when it begins with "/".
std::string ServiceNameToPath(std::string_view name);
size_t UVarintLen(uint64_t n);
// Writes the message prefix (flag, length, field key, varint of n) into out (16 bytes at least); its length.
size_t putMessageHeader(std::byte* out, uint64_t n);
// One varint from the front of b: the value and its length, or none while b holds no complete one; "invalid
// length" for more than 10 bytes or a value past 64 bits.
Result<std::optional<std::pair<uint64_t, size_t>>> parseUVarint(std::span<const std::byte> b);

constexpr size_t kFrontHeadroom = 16;

// The side a stream reads messages from, and the side it writes them to.
class msgReader {
 public:
  virtual ~msgReader() = default;
  virtual net::Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  virtual void Close() = 0;
};
class msgWriter {
 public:
  virtual ~msgWriter() = default;
  virtual net::Task<Error> Write(std::span<const std::byte> b) = 0;
  virtual bool CanFlush() const { return false; }
  virtual net::Task<Error> Flush() { co_return Error(); }
  virtual Error Close() { return Error(); }
  // Ends the messages of this side only: the request stream's end on the client; a response cannot.
  virtual Error CloseWrite() { return net::ErrCloseWriteUnsupported(); }
};

struct NetAddr {
  HostPort local, remote;
};

class Conn final : public net::Conn {
 public:
  using InitFn = std::function<net::Task<Result<std::shared_ptr<msgReader>>>(NetAddr&)>;
  Conn(InitFn init, std::shared_ptr<msgWriter> w, std::function<void()> onClose);

  // Opens the reading side once; every caller gets its result.
  net::Task<Error> Init();
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  net::Task<Error> WriteBuffer(buf::Buffer b) override;
  Error Close() override;
  Error CloseWrite() override { return writer_->CloseWrite(); }
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  // Any deadline closes the whole stream when it passes.
  Error SetDeadline(net::Deadline t) override;
  Error SetReadDeadline(net::Deadline t) override { return SetDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const { return kFrontHeadroom; }

 private:
  net::Task<Error> readExact(std::span<std::byte> b);
  std::shared_ptr<msgReader> currentReader() const;
  net::Task<Error> sent(Error e);

  InitFn initFn_;
  std::shared_ptr<msgWriter> writer_;
  std::function<void()> onClose_;
  mutable std::mutex mu_;  // closed_, reader_, addr_
  NetAddr addr_;
  std::atomic<bool> initStarted_{false};
  Chan<int> initDone_{0};
  Error initErr_;
  std::shared_ptr<msgReader> reader_;
  uint64_t remain_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> deadlineGen_{0};
};
using ConnPtr = std::shared_ptr<Conn>;

struct Config {
  std::string ServiceName;
  std::string UserAgent;  // empty: the default
  std::string Host;
  int PingInterval = 0;  // seconds; 0: no health check
};

// The default User-Agent of the requests.
extern const char* const kDefaultUserAgent;

using DialFn = std::function<net::Task<Result<net::ConnPtr>>(ContextPtr, const std::string& network, const std::string& addr)>;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFn dial, std::optional<tls::TLSConfig> tls, Config cfg);
  ~Transport();
  // A new stream; its request runs in a task of its own.
  net::Task<ConnPtr> Dial();
  Error Close();
  int Count() const { return count_.load(); }

 private:
  struct state;
  std::shared_ptr<state> s_;
  std::atomic<int> count_{0};
};
using TransportPtr = std::shared_ptr<Transport>;
TransportPtr NewTransport(DialFn dial, std::optional<tls::TLSConfig> tls, Config cfg);

class Client {
 public:
  Client(std::function<TransportPtr()> maker, int maxConnections, int minStreams, int maxStreams);
  net::Task<ConnPtr> Dial();
  Error Close();
  size_t Transports() const;

 private:
  TransportPtr getTransport();
  std::function<TransportPtr()> maker_;
  int maxConnections_, minStreams_, maxStreams_;
  mutable std::mutex mu_;
  std::vector<TransportPtr> transports_;
};

// Receives each stream; the call's response ends when it returns.
using ConnCallback = std::function<net::Task<void>(net::ConnPtr)>;
// A POST to the service path with a gRPC content type becomes a stream; anything else goes to fallback (404
// when there is none).
http::Handler NewServerHandler(std::string serviceName, ConnCallback cb, http::Handler fallback = {});
// The match of the handler, for fuzzing.
bool isGunRequest(const http::ServerRequest& r, std::string_view path);

}  // namespace korvel::gun
