/*
 * Answers HTTP requests on the IPv4 loopback address: serve opens the port, starts acceptLoop and
 * runs the io_context on the calling thread plus any extra workers. acceptLoop spawns one session
 * coroutine per connection, and session reads requests one after another, passes them to route
 * with the peer's uid and the token sent, and returns the result through writeReply. The sessions
 * share one constant Shared that lives in serve's frame, so serve must join its workers before it
 * returns.
 */
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <thread>
#include <vector>

#include "helper/service/hub/hub.h"
#include "platform/launcher/launcher.h"

namespace helper::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Shared {
  std::string token;
  std::vector<uid_t> users;
  // A reference, not a copy: the handlers passed to serve must outlive the sessions that call
  // them.
  const Handlers& handlers;
};

asio::awaitable<void> writeReply(beast::tcp_stream& stream, unsigned version, bool keepAlive, const Reply& reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.contentType);
  res.keep_alive(keepAlive);
  res.body() = reply.body;
  res.prepare_payload();
  // Sending gets a full time limit of its own, whatever the read and the handler have used up.
  stream.expires_after(std::chrono::seconds(kRequestSeconds));
  co_await http::async_write(stream, res, asio::use_awaitable);
}

asio::awaitable<void> session(tcp::socket socket, const Shared& shared) {
  // The far end of a connection keeps its owner: looked up once, before anything is read.
  std::optional<uid_t> caller = loopbackPeerUid(socket.native_handle());
  // An unlisted uid is treated like an unknown one: the connection stays open and route sees a
  // request without a caller.
  if (caller && std::find(shared.users.begin(), shared.users.end(), *caller) == shared.users.end()) caller.reset();
  beast::tcp_stream stream(std::move(socket));
  // Declared outside the loop because a read may take in bytes of the next request, which the next
  // round must find here; the parser, in contrast, holds one message and is made anew each time.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // The whole request, body included, is due within the limit; a silent client is cut.
      stream.expires_after(std::chrono::seconds(kRequestSeconds));
      beast::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::end_of_stream || ec == beast::error::timeout) break;
      if (ec == http::error::body_limit) {
        Reply refused{400, "text/plain; charset=utf-8", "Request body read error: the body is over 64 KiB"};
        // The request may not have been parsed far enough to know its version, so the refusal goes
        // out as HTTP/1.1 (11) and ends the connection, leaving the rest of the body unread.
        co_await writeReply(stream, 11, false, refused);
        break;
      }
      if (ec) {
        // A bare eof with no header parsed and an empty buffer gets no reply; any other error that
        // reaches this point is answered with 400.
        if (parser.is_header_done() || buffer.size() != 0 || ec != asio::error::eof) {
          Reply bad{400, "text/plain; charset=utf-8", "Bad request"};
          co_await writeReply(stream, 11, false, bad);
        }
        break;
      }
      const http::request<http::string_body>& req = parser.get();
      Request request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      if (auto it = req.find("x-dravo-token"); it != req.end()) request.token = std::string(it->value());
      if (auto it = req.find(http::field::content_type); it != req.end()) {
        request.contentType = std::string(it->value());
      }
      request.body = req.body();
      request.caller = caller;
      // Handlers block (a start waits for the old core and pauses); each runs on the worker that read it.
      const Reply reply = route(request, shared.token, shared.handlers);
      const bool keepAlive = req.keep_alive();
      co_await writeReply(stream, req.version(), keepAlive, reply);
      if (!keepAlive) break;
    }
  } catch (const std::exception&) {
    // The peer went away mid-reply: nothing to answer.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Shared& shared) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // out of descriptors and the like: the listener stays
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), shared), asio::detached);
  }
}

}  // namespace

std::string serve(std::uint16_t port, std::string token, std::vector<uid_t> users, const Handlers& handlers,
                  unsigned threads) {
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Lets a restarted service bind again while connections of the previous process linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return "error binding to 127.0.0.1:" + std::to_string(port) + ": " +
           (ec.category() == asio::error::get_system_category() ? platform::launcher::osError(ec.value())
                                                                 : ec.message());
  }
  const Shared shared{std::move(token), std::move(users), handlers};
  asio::co_spawn(io, acceptLoop(acceptor, shared), asio::detached);
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread is a worker too: with threads = 4, three are created
  // here and the fourth is the io.run() below.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  return {};
}

}  // namespace helper::hub
