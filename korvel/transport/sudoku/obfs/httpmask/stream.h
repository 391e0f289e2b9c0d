// The server's side of the stream and poll modes: the chunked download of a session, uploads into it, and the
// single-request duplex stream, with the request body reader and the chunked writer they share.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "korvel/common/net/bufio.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/http/chunked.h"

namespace korvel::sudoku::httpmask {

// The head of every downlink response, 177 bytes.
inline constexpr std::string_view kTunnelResponseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
net::Task<Error> writeTunnelResponseHeader(net::Conn& w);

// One chunk per non-empty write, each in a single write of the connection; Close writes the last chunk "0\r\n".
class chunkedWriter {
 public:
  explicit chunkedWriter(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Write(std::span<const std::byte> b);
  net::Task<Error> Close();

 private:
  net::ConnPtr c_;
  std::string frame_;
};

// A request body: chunked, counted by its length, or running to the end of the connection.
class requestBodyReader {
 public:
  enum class kind { chunked, length, untilEnd };
  requestBodyReader(net::ConnPtr c, kind k, int64_t length)
      : r_(std::make_shared<net::BufReader>(std::move(c), 32768)), kind_(k), left_(length) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b);

 private:
  std::shared_ptr<net::BufReader> r_;
  kind kind_;
  int64_t left_;
  http::ChunkedDecoder dec_;
};
using requestBodyReaderPtr = std::shared_ptr<requestBodyReader>;

// Headers by lower-case name. "invalid content-length" for a length that is no number or negative.
Result<requestBodyReaderPtr> newRequestBodyReader(net::ConnPtr c, const std::map<std::string, std::string>& headers);

// The server's connection of a single-request duplex stream: reads the request body, writes response chunks.
class bodyConn final : public net::Conn {
 public:
  bodyConn(net::ConnPtr raw, requestBodyReaderPtr reader)
      : raw_(std::move(raw)), reader_(std::move(reader)), writer_(std::make_unique<chunkedWriter>(raw_)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return reader_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return writer_->Write(b); }
  // Synchronous as every Close: the last chunk and the body's end go out on a task of their own first.
  Error Close() override;
  HostPort LocalAddr() const override { return raw_->LocalAddr(); }
  HostPort RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return raw_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return raw_->SetDeadline(t); }
  Wrapper* Upstream() const override { return raw_.get(); }

 private:
  net::ConnPtr raw_;
  requestBodyReaderPtr reader_;
  std::shared_ptr<chunkedWriter> writer_;
  bool closed_ = false;
};

}  // namespace korvel::sudoku::httpmask
