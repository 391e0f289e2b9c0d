/*
 * Runs a small HTTP or TLS server on loopback that gives scripted answers and logs the requests it
 * reads. One thread runs the io_context, and each accepted connection gets a coroutine there that
 * reads a request, logs it, looks up its answer and writes that, until either side ends the
 * connection. Test threads set routes and read the log under the mutex they share with that
 * thread. The TLS context has to be in place before start(), since connections choose their
 * transport by it.
 */
#include "tests/support/fake_panel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvolen::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

struct FakePanel::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens once constructed, so a client
  // may connect before the thread runs.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  // Guards routes, calls and log, which the server thread and the test threads share.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, PanelRoute> routes;
  std::map<std::pair<std::string, std::string>, std::size_t> calls;
  std::vector<PanelRequest> log;

  // The scripted answer of a call.
  PanelRoute answerFor(const std::string& method, const std::string& path, const std::string& query) {
    std::lock_guard lk(mu);
    auto it = routes.find({method, path + "?" + query});
    // An entry for the exact query wins over the one for the bare path.
    if (it == routes.end()) it = routes.find({method, path});
    if (it == routes.end()) return answerWith(404, R"({"message":"Not Found"})");
    PanelRoute r = it->second;
    // Counted by path without its query, so all queries of a path advance one counter. With
    // statuses {500, 200}, calls 0, 1 and 2 get 500, 200 and 200.
    const std::size_t n = calls[{method, path}]++;
    if (!r.statuses.empty()) r.status = r.statuses[std::min(n, r.statuses.size() - 1)];
    if (!r.bodies.empty()) r.body = r.bodies[std::min(n, r.bodies.size() - 1)];
    return r;
  }

  // Returns the request's index in the log, which stays valid because entries are only appended. A
  // target "/a?b=1" is split into "/a" and "b=1"; of repeated headers the last one is kept.
  std::size_t record(const bhttp::request<bhttp::string_body>& req) {
    PanelRequest r;
    r.method = std::string(req.method_string());
    const std::string target(req.target());
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.body = req.body();
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    std::lock_guard lk(mu);
    log.push_back(std::move(r));
    changed.notify_all();
    return log.size() - 1;
  }

  void markClosed(std::size_t index) {
    std::lock_guard lk(mu);
    log[index].clientClosed = true;
    changed.notify_all();
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Outlives each request, since a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Logged before the answer is chosen, so unknown, stalled and closing routes show up in the
      // log too.
      const std::size_t index = record(req);
      PanelRoute r = answerFor(std::string(req.method_string()), log[index].path, log[index].query);
      // Returning destroys the stream, which closes the socket with no HTTP answer.
      if (r.close) co_return;
      if (r.stall || r.delay.count() > 0) {
        // Waits for the delay (forever when stalled) or the client's going away, whichever comes first.
        asio::steady_timer timer(io);
        timer.expires_after(r.stall ? std::chrono::hours(24) : r.delay);
        char byte = 0;
        auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto read = stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        // as_tuple delivers errors as values, so a disconnect completes the read and wins the
        // race; the loser is cancelled. Index 1 is the read.
        auto first = co_await (std::move(waited) || std::move(read));
        if (first.index() == 1) {
          markClosed(index);
          co_return;
        }
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
      res.set(bhttp::field::content_type, r.contentType);
      if (!r.location.empty()) res.set(bhttp::field::location, r.location);
      res.body() = std::move(r.body);
      res.keep_alive(req.keep_alive());
      if (r.chunked)
        res.chunked(true);
      else
        res.prepare_payload();
      auto [wec, w] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(stream);
    } else {
      co_await serve(socket);
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A coroutine per connection, so a stalled one does not hold up the others.
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }

  void start() {
    asio::co_spawn(io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

FakePanel::FakePanel() : impl_(std::make_unique<Impl>()) { impl_->start(); }

FakePanel::FakePanel(const std::string& certChainPem, const std::string& keyPem) : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(certChainPem));
  impl_->tls->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  impl_->start();
}

FakePanel::~FakePanel() {
  // Stopping makes run() return even with connections still waiting; the join must come before
  // Impl, which the thread uses, is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

void FakePanel::route(const std::string& method, const std::string& path, PanelRoute r) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[{method, path}] = std::move(r);
  // Drops the query to match the key answerFor counts under, so setting "/a?x=1" restarts the
  // count for "/a" as well.
  impl_->calls.erase({method, path.substr(0, path.find('?'))});
}

std::string FakePanel::success(const std::string& dataJson) {
  return R"({"status":"success","message":"ok","data":)" + dataJson + "}";
}

int FakePanel::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakePanel::base() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

std::vector<PanelRequest> FakePanel::log() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::size_t FakePanel::count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += r.method == method && r.path == path;
  return n;
}

// Counts requests of any method since the panel began, including those before this call. A zero
// limit just checks the present state.
bool FakePanel::waitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->log) seen += r.path == path;
    return seen >= n;
  });
}

}  // namespace tarvolen::testing
