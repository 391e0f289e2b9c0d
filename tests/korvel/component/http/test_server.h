// A scripted HTTP/1.1 server on a loopback address (Beast, optionally over TLS), recording what it was sent.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using ServerRequest = bhttp::request<bhttp::string_body>;
using ServerResponse = bhttp::response<bhttp::string_body>;
using Handler = std::function<ServerResponse(const ServerRequest&)>;

// One thread accepts and each connection gets a worker thread; the socket calls block, so io_ is
// never run. mu_ guards reqs_, socks_ and workers_, while the flags and counters are atomics that
// the test thread may use as requests are served.
class TestServer {
 public:
  // Listens on ip (port 0); with certificate and key PEM texts it speaks TLS.
  TestServer(const std::string& ip, Handler h, std::string certPEM = {}, std::string keyPEM = {})
      : acceptor_(io_, {asio::ip::make_address(ip), 0}), handler_(std::move(h)) {
    if (!certPEM.empty()) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(asio::buffer(certPEM));
      ssl_->use_private_key(asio::buffer(keyPEM), asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    // Started last, when ssl_ and port_ are set, because serve reads ssl_ without a lock.
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // Wakes the blocked accept, which then sees stop_.
      asio::ip::tcp::socket s(io_);
      s.connect(acceptor_.local_endpoint(ec), ec);
      // Once the accept thread has ended no worker can be added, so the list swapped out below is
      // complete.
      thread_.join();
    }
    acceptor_.close(ec);
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(mu_);
      // Ends reads that are blocked on a quiet client; without this the joins below could wait for
      // good.
      for (auto& s : socks_) s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      ws.swap(workers_);
    }
    // Joined with mu_ released, since a worker may still need it to record a request.
    for (auto& w : ws) w.join();
  }

  // Drops each connection after one answer, without saying so in the answer.
  void DropAfterEachAnswer() { drop_ = true; }
  int Port() const { return port_; }
  int Connections() const { return conns_; }
  std::vector<ServerRequest> Requests() const {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  std::string URL(const std::string& path) const {
    return std::string(ssl_ ? "https://" : "http://") + acceptor_.local_endpoint().address().to_string() + ":" +
           std::to_string(port_) + path;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stop_) return;
      ++conns_;
      std::lock_guard lk(mu_);
      socks_.push_back(sock);
      workers_.emplace_back([this, sock] { serve(sock); });
    }
  }

  template <class Stream>
  void loop(Stream& s) {
    // Kept across requests, because one read can also bring in the start of the next pipelined
    // request.
    beast::flat_buffer buf;
    for (;;) {
      ServerRequest req;
      boost::system::error_code ec;
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      {
        std::lock_guard lk(mu_);
        // Recorded before the answer is made, so a client that has its answer finds the request in
        // Requests(). The lock is dropped before the handler runs, so handlers on different
        // connections may overlap.
        reqs_.push_back(req);
      }
      ServerResponse res = handler_(req);
      res.version(11);
      // Sets Content-Length from the body, which lets the client find the end of the answer while
      // the connection stays open.
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec || !res.keep_alive() || !req.keep_alive() || drop_) return;
    }
  }

  void serve(std::shared_ptr<asio::ip::tcp::socket> sock) {
    if (!ssl_) {
      loop(*sock);
    } else {
      // The stream only borrows the socket, so the destructor can still shut it down through
      // socks_.
      asio::ssl::stream<asio::ip::tcp::socket&> tls(*sock, *ssl_);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) loop(tls);
    }
    boost::system::error_code ec;
    // socks_ keeps the socket open after the worker ends, so it takes this shutdown for the client
    // to see the end of the connection.
    sock->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> port_{0};
  std::atomic<int> conns_{0};
  mutable std::mutex mu_;
  std::vector<ServerRequest> reqs_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks_;
  std::vector<std::thread> workers_;
};

inline ServerResponse Reply(bhttp::status code, std::string body = {}) {
  ServerResponse r{code, 11};
  r.body() = std::move(body);
  return r;
}

inline ServerResponse Redirect(bhttp::status code, const std::string& location) {
  auto r = Reply(code);
  r.set(bhttp::field::location, location);
  return r;
}

}  // namespace korvel::http::testing
