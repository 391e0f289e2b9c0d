// The connection both sides hand out: one byte sink and one byte source joined, with addresses and a deadline
// that closes the whole connection.
#pragma once

#include "korvel/transport/xhttp/xhttp.h"

namespace korvel::xhttp {

inline std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class byteSink {
 public:
  virtual ~byteSink() = default;
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  virtual Error Close() = 0;
};
class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  virtual Error Close() = 0;
};
using byteSinkPtr = std::shared_ptr<byteSink>;
using byteSourcePtr = std::shared_ptr<byteSource>;

// A connection as a sink or a source.
class connSink final : public byteSink {
 public:
  explicit connSink(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }

 private:
  net::ConnPtr c_;
};
class connSource final : public byteSource {
 public:
  explicit connSource(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Error Close() override { return c_->Close(); }

 private:
  net::ConnPtr c_;
};

class splitConn final : public net::Conn {
 public:
  splitConn(byteSinkPtr w, byteSourcePtr r, std::function<void()> onClose)
      : writer_(std::move(w)), reader_(std::move(r)), onClose_(std::move(onClose)) {}
  ~splitConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetDeadline(net::Deadline t) override;
  Error SetReadDeadline(net::Deadline t) override { return SetDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return SetDeadline(t); }

  // Filled by whoever learns the addresses (a request's connection trace, or the served request).
  std::shared_ptr<httputils::NetAddr> addr = std::make_shared<httputils::NetAddr>();

 private:
  byteSinkPtr writer_;
  byteSourcePtr reader_;
  std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> deadlineGen_{0};
};

}  // namespace korvel::xhttp
