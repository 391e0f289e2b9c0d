// HTTP/3 on our QUIC connections through nghttp3: the least a GET needs on both sides. A client sends GETs and
// takes the response body as it arrives; a server answers each request from a handler. QPACK uses the static
// table only (no dynamic table is offered or used).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/transport/quic/quic.h"

namespace korvel::http3 {

template <class T>
using Task = net::Task<T>;
using quic::Bytes;
using quic::View;

struct Header {
  std::string name, value;
};

struct Request {
  std::string method, scheme, authority, path;
  std::vector<Header> headers;  // the regular fields, pseudo-headers left out
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
};

// A response body: its length and the bytes at an offset (at least one byte, at most max, valid until the next
// call). Null chunk: no body.
struct Body {
  uint64_t length = 0;
  std::function<View(uint64_t offset, size_t max)> chunk;
  static Body Of(std::shared_ptr<const std::string> s);
};

struct Reply {
  int status = 200;
  std::vector<Header> headers;
  Body body;
};

class Session;

// One HTTP/3 client connection over an established QUIC connection. The caller closes the QUIC connection; the
// session's tasks end with it.
class Client {
 public:
  static Result<std::shared_ptr<Client>> New(quic::QuicConnPtr conn);
  ~Client();
  // A GET of path at authority (scheme https); sink gets the body in order. Ends with the response's head.
  Task<Result<Response>> Get(std::string authority, std::string path, std::function<void(View)> sink);
  const quic::QuicConnPtr& Conn() const;

 private:
  explicit Client(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::shared_ptr<Session> s_;
};

using Handler = std::function<Reply(const Request&)>;

// Answers the requests of one QUIC connection until it ends.
Task<void> Serve(quic::QuicConnPtr conn, Handler handler);

}  // namespace korvel::http3
