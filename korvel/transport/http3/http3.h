// HTTP/3 on our QUIC connections through nghttp3. A client sends requests over a QUIC connection (its bodies
// streamed both ways), classic and extended CONNECT tunnels included; a server answers each request with the
// HTTP server layer's handlers through a response writer of its own. Beside nghttp3 this layer writes the
// settings nghttp3 does not know into our SETTINGS frame, reads the peer's before nghttp3 does, carries RFC 9297
// datagrams of a request stream, and hands bidirectional streams of a claimed type over raw.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/component/http/message.h"
#include "korvel/component/http/server.h"
#include "korvel/transport/http3/frames.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::http3 {

template <class T>
using Task = net::Task<T>;

// What a connection has seen, for tests and logs: "settings-sent", "settings-received", "request" (our request
// head, detail: the method and :protocol), "response" (a response head, detail: the status), "claimed" (a raw
// stream handed over, detail: its type), "datagram-dropped".
using TraceFunc = std::function<void(std::string_view event, int64_t stream, std::string_view detail)>;

struct Options {
  // Settings sent beside nghttp3's own (H3_DATAGRAM, a protocol's own ids); an id nghttp3 sends is replaced.
  std::vector<Setting> settings;
  // The peer's settings, before nghttp3 acts on them.
  std::function<void(const std::vector<Setting>&)> onPeerSettings;
  // QPACK: the dynamic table we let the peer's encoder use, streams it may block, and the largest header
  // section taken.
  size_t qpackMaxTableCapacity = 0;
  size_t qpackBlockedStreams = 0;
  uint64_t maxFieldSectionSize = 64 * 1024;
  // Bidirectional streams (either side's) whose first varint is one of these types go to onClaimedStream with
  // that varint read; nghttp3 never sees them.
  std::vector<uint64_t> claimedStreamTypes;
  std::function<void(uint64_t type, quic::StreamPtr)> onClaimedStream;
  // When set, every QUIC datagram goes here as it came, for a protocol that carries its own datagrams beside
  // HTTP/3; none is read as an RFC 9297 datagram then.
  std::function<void(Bytes)> onRawDatagram;
  TraceFunc trace;
  // Server: a connection that has had no request open for this long is closed with H3_NO_ERROR, whatever QUIC
  // still carries (pings, datagrams). Zero: only QUIC's own idle time-out applies.
  std::chrono::steady_clock::duration idleTimeout{};
};

class Session;
class Exchange;

// A request stream's data as a connection: a CONNECT tunnel (client or server side) or a request stream's
// body. Datagrams carry the stream's quarter ID.
class Tunnel final : public net::Conn {
 public:
  Tunnel(std::shared_ptr<Session> s, std::shared_ptr<Exchange> x);
  ~Tunnel() override;
  uint64_t StreamID() const;
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  Error CloseWrite() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  // RFC 9297 datagrams on this stream; ErrDatagramsDisabled when QUIC does not carry them.
  Error SendDatagram(View payload);
  Task<Result<Bytes>> ReceiveDatagram();

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<Exchange> x_;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The legacy GET result.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ConnectRequest {
  std::string authority;  // host:port for a classic CONNECT, the target's authority for an extended one
  std::string protocol;   // empty: classic CONNECT
  std::string scheme = "https", path = "/";  // extended CONNECT only
  http::Header headers;
};

struct ConnectResult {
  http::Response response;  // its Body is empty: the data is the tunnel's
  TunnelPtr tunnel;         // for a 2xx answer; none otherwise
};

// One HTTP/3 client connection over an established (or early) QUIC connection. The caller closes the QUIC
// connection (Close does it with H3_NO_ERROR); the session's tasks end with it.
class Client {
 public:
  static Result<std::shared_ptr<Client>> New(quic::QuicConnPtr conn, Options opt = {});
  ~Client();
  // One exchange: the request body is streamed from req.Body, the response body as it arrives. The context
  // bounds the wait for the response head; ending it later resets the stream.
  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, http::Request req);
  // A CONNECT: ":protocol" goes out whatever the peer's SETTINGS say.
  Task<Result<ConnectResult>> Connect(ContextPtr ctx, ConnectRequest req);
  // A GET of path at authority (scheme https); sink gets the body in order. Ends with the response's head.
  Task<Result<Response>> Get(std::string authority, std::string path, std::function<void(View)> sink);
  // A raw bidirectional stream that opens with the type varint (for a peer that claims the type).
  Task<Result<quic::StreamPtr>> OpenClaimed(uint64_t type);
  // The peer's settings once its SETTINGS frame was read.
  std::optional<std::vector<Setting>> PeerSettings() const;
  // Whether the connection ended or failed.
  bool Broken() const;
  Error Close();
  const quic::QuicConnPtr& Conn() const;

 private:
  explicit Client(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::shared_ptr<Session> s_;
};
using ClientPtr = std::shared_ptr<Client>;

// The server's response writer, for handlers that want the stream itself: its datagrams, its ID.
class StreamWriter : public http::ResponseWriter {
 public:
  virtual uint64_t StreamID() const = 0;
  virtual Error SendDatagram(View payload) = 0;
  virtual Task<Result<Bytes>> ReceiveDatagram() = 0;
};

// Answers the requests of one QUIC connection until it ends, each in a task of its own. The request's Proto is
// "HTTP/3.0", its Protocol the extended CONNECT's ":protocol"; its Body streams the request's data (a tunnel's
// for CONNECT) and its Done ends when the stream is reset or the connection goes.
Task<void> ServeConn(quic::QuicConnPtr conn, http::Handler handler, Options opt = {});

// Serves an (early) listener: each accepted connection goes to perConn first, which gives that connection's
// options, or none to close it with H3_NO_ERROR. Ends when the listener is closed.
using ConnHook = std::function<std::optional<Options>(const quic::QuicConnPtr&)>;
Task<void> ServeListener(std::shared_ptr<quic::Listener> l, http::Handler handler, ConnHook perConn = nullptr);

// The legacy form: a handler that returns the whole reply at once.
struct Body {
  uint64_t length = 0;
  std::function<View(uint64_t offset, size_t max)> chunk;
  static Body Of(std::shared_ptr<const std::string> s);
};
struct Request {
  std::string method, scheme, authority, path;
};
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
};
using Handler = std::function<Reply(const Request&)>;
Task<void> Serve(quic::QuicConnPtr conn, Handler handler);

}  // namespace korvel::http3
