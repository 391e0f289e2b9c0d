// The kernel's HTTP server side: one accepted connection served request by request, with a response writer
// that flushes and can hand its connection over (upgrades).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "korvel/common/base/context.h"
#include "korvel/common/net/bufio.h"
#include "korvel/component/http/message.h"

namespace korvel::http {

// A received request. Body is never null (an empty body ends at once).
struct ServerRequest {
  std::string Method;
  std::string Target;  // as sent: path and "?query"
  std::string Path;    // the target without its query
  std::string Proto;   // "HTTP/1.1"
  std::string Protocol;  // an extended CONNECT's protocol (HTTP/3 ":protocol"), else empty
  std::string Host;
  Header Headers;      // "Host" excluded
  int64_t ContentLength = 0;
  ReaderPtr Body;
  HostPort RemoteAddr;
  HostPort LocalAddr;
  // Ends with the request: the client went away, the server stopped serving the connection, or the handler
  // returned. A handler that keeps a response open waits on it.
  ContextPtr Done;
};

// The value of the first cookie called name in the request's "Cookie" headers, or none.
std::optional<std::string> RequestCookie(const Header& h, std::string_view name);

// A connection taken over from the server, with the reader that holds bytes already received from it.
struct Hijacked {
  net::ConnPtr Conn;
  std::unique_ptr<net::BufReader> Reader;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers sent with the status; changes after WriteHeader have no effect.
  virtual Header& Headers() = 0;
  // Sets the status once; later calls do nothing. The first Write or Flush sends 200 when none was set.
  virtual void WriteHeader(int code) = 0;
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  // Sends the head and what was written so far.
  virtual Task<Error> Flush() = 0;
  // For a response kept open past the request body (HTTP/1.1): once the body is in and the response streams,
  // the connection's reading side only tells that the client went away, which then ends the request's Done.
  virtual void WatchClient() {}
  // Whether Hijack can succeed (HTTP/1.1 connections).
  virtual bool CanHijack() const { return false; }
  // Hands the connection over; the server no longer touches it.
  virtual Result<Hijacked> Hijack() { return Fail("http: connection cannot be taken over"); }
};

// Serves one request; the response ends when it returns.
using Handler = std::function<Task<void>(ResponseWriter&, ServerRequest&)>;

struct ServerOptions {
  std::chrono::steady_clock::duration IdleTimeout = std::chrono::seconds(30);
  size_t MaxHeaderBytes = 16384;
  // A request that will not be read is answered before the close (HTTP/1.1): 414 for a request line over
  // MaxHeaderBytes, 431 for a longer head, 413 for a declared body over MaxBodyBytes. Without it such a
  // connection is closed with no answer.
  bool AnswerOversize = false;
  int64_t MaxBodyBytes = -1;  // none
  // When it ends the connection takes no new request: an idle one closes at once, HTTP/1.1 closes after the
  // response in progress, HTTP/2 sends GOAWAY and closes once its open streams are done. None: never.
  ContextPtr Shutdown;
};

// The reply to a request no route takes: 404 with "404 page not found" as a plain-text body.
Task<void> NotFound(ResponseWriter& w);

// Serves conn until the peer ends, a request cannot be read, the idle time passes between requests, or a
// handler takes the connection over; the connection is closed unless it was taken over. HTTP/2 on a TLS session that agreed "h2", or a cleartext one that opens with the HTTP/2 preface;
// HTTP/1.1 otherwise.
Task<void> ServeConn(net::ConnPtr conn, Handler h, ServerOptions opt = {});
// HTTP/2 on conn, whatever it is; each request's handler runs in a task of its own.
Task<void> ServeH2(net::ConnPtr conn, Handler h, ServerOptions opt = {});

// The coroutine-free part of reading a request head, for fuzzing: the request from a complete head, or why it
// cannot be served. done is false while more bytes are needed.
struct headParse {
  bool done = false;
  size_t consumed = 0;
  Error err;
  ServerRequest req;
  bool chunked = false;            // the body comes in chunks (Transfer-Encoding: chunked alone)
  bool unsupportedCoding = false;  // another transfer coding, which is not served
  bool expectContinue = false;     // "Expect: 100-continue" on an HTTP/1.1 request with a body
  bool tooLarge = false;           // err: the head passed maxHeaderBytes
};
headParse parseRequestHead(std::string_view data, size_t maxHeaderBytes);

}  // namespace korvel::http
