// The simple-obfs disguise: the start of a connection made to look like a TLS 1.2 handshake or a WebSocket
// upgrade, carrying the first payload inside it; afterwards TLS application-data records or raw bytes. Client
// and server streams of both modes. Nothing here is secret: the handshakes are templates with random fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::obfs {

// The host a disguise names when its options give none (simple-obfs, v2ray-plugin, gost-plugin, Snell).
inline constexpr std::string_view DefaultHost = "bing.com";

// The largest piece one TLS record carries.
inline constexpr size_t kMaxRecord = 16384;

// Everything of a ClientHello for data and name, record header included.
std::vector<uint8_t> makeClientHelloMsg(std::span<const uint8_t> data, std::string_view server);
// The ServerHello, ChangeCipherSpec and the first handshake record carrying data.
std::vector<uint8_t> makeServerHello(std::span<const uint8_t> data);

// A wrapper that passes Close, the addresses and the deadlines through.
class obfsConn : public net::Conn {
 public:
  explicit obfsConn(net::ConnPtr c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 protected:
  net::ConnPtr c_;
};

// TLS mode. Reads and writes may run at once: they touch separate state.
class TLSObfsBase : public obfsConn {
 public:
  using obfsConn::obfsConn;
  // Cut into pieces of at most kMaxRecord; the first piece goes in the handshake.
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;

 protected:
  virtual std::vector<uint8_t> first(std::span<const uint8_t> piece) = 0;
  net::Task<Result<size_t>> write(std::span<const std::byte> piece);
  // Drops n bytes, reads a record length and then its data (what fits in b).
  net::Task<Result<size_t>> readRecord(std::span<std::byte> b, size_t n);
  net::Task<Result<size_t>> drain(std::span<std::byte> b);
  net::Task<Error> discard(size_t n);

  size_t remain_ = 0;
  bool firstWrite_ = true;  // the next write is the handshake
};

class TLSObfs final : public TLSObfsBase {
 public:
  TLSObfs(net::ConnPtr c, std::string server) : TLSObfsBase(std::move(c)), server_(std::move(server)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;

 private:
  std::vector<uint8_t> first(std::span<const uint8_t> piece) override {
    return makeClientHelloMsg(piece, server_);
  }
  std::string server_;
  bool firstResponse_ = true;
};

class TLSObfsServer final : public TLSObfsBase {
 public:
  using TLSObfsBase::TLSObfsBase;
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;

 private:
  std::vector<uint8_t> first(std::span<const uint8_t> piece) override { return makeServerHello(piece); }
  bool readFirst_ = true;
  bool sessionTicketDone_ = false;
};

// HTTP mode.
class HTTPObfs final : public obfsConn {
 public:
  HTTPObfs(net::ConnPtr c, std::string host, std::string port)
      : obfsConn(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;

 private:
  std::string host_, port_;
  std::vector<std::byte> buf_;
  size_t offset_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

class HTTPObfsServer final : public obfsConn {
 public:
  using obfsConn::obfsConn;
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;

 private:
  std::vector<std::byte> buf_;  // bytes behind the request head not yet handed out
  size_t offset_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

// The upgrade request for host (with its port unless that is "80") carrying body.
std::string httpRequestHead(std::string_view host, std::string_view port, size_t bodyLength);
// The 101 reply.
std::string httpResponseHead();

// The request head at the front of data, for the server: its length once complete (0 while incomplete), and
// whether it is a GET upgrade; a malformed head is an error.
struct requestHead {
  size_t length = 0;
  bool upgrade = false;
};
Result<requestHead> parseRequestHead(std::span<const std::byte> data);

inline net::ConnPtr NewTLSObfs(net::ConnPtr c, std::string server) {
  return std::make_shared<TLSObfs>(std::move(c), std::move(server));
}
inline net::ConnPtr NewTLSObfsServer(net::ConnPtr c) { return std::make_shared<TLSObfsServer>(std::move(c)); }
inline net::ConnPtr NewHTTPObfs(net::ConnPtr c, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(c), std::move(host), std::move(port));
}
inline net::ConnPtr NewHTTPObfsServer(net::ConnPtr c) { return std::make_shared<HTTPObfsServer>(std::move(c)); }

}  // namespace korvel::obfs
