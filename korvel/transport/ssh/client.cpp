#include "korvel/transport/ssh/client.h"

#include <libssh2.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"

namespace korvel::ssh {
namespace {

namespace asio = boost::asio;
using net::Task;

// Bytes queued in either direction before the side that adds more waits.
constexpr size_t kHighWater = 1u << 20;
constexpr size_t kReadChunk = 256u << 10;
// Bytes of a channel taken from the library in one visit to the strand.
constexpr size_t kChannelChunk = 256u << 10;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// libssh2 checks the blocking mode of the socket it is handed: a non-blocking one of our own, never read.
libssh2_socket_t placeholderSocket() {
  static const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd;
}

// Wakes every task of one strand waiting on it; waits and wake-ups run on that strand.
class wakeup {
 public:
  explicit wakeup(const asio::any_io_executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> wait() { (void)co_await t_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

net::Deadline deadlineOf(const std::atomic<int64_t>& ticks) {
  return net::Deadline(net::Clock::duration(ticks.load(std::memory_order_acquire)));
}

bool passed(net::Deadline d) { return d != net::Deadline{} && net::Clock::now() >= d; }

Task<void> sleepUntil(net::Deadline d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits for w, or until d when one is set.
Task<void> waitUntil(wakeup& w, net::Deadline d) {
  if (d == net::Deadline{}) {
    co_await w.wait();
    co_return;
  }
  (void)co_await FirstOf(w.wait(), sleepUntil(d));
}

Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// One channel as the tasks of the connection's strand see it.
struct channelState {
  LIBSSH2_CHANNEL* ch = nullptr;  // strand only; null once freed
  std::atomic<bool> closed{false};
  std::atomic<int64_t> readDeadline{0}, writeDeadline{0};
  // What one visit to the strand read and the channel's reader has not taken yet: the reader's alone (one read
  // at a time; the strand fills it while that read waits).
  std::vector<std::byte> received;
  size_t taken = 0;
};
using channelPtr = std::shared_ptr<channelState>;

class client final : public Client, public std::enable_shared_from_this<client> {
 public:
  explicit client(net::ConnPtr conn)
      : strand_(runtime::Strand()),
        conn_(std::move(conn)),
        input_(strand_),
        drained_(strand_),
        queued_(strand_),
        consumed_(strand_),
        opened_(strand_),
        ended_(strand_) {}

  ~client() override {
    // Nothing else holds the connection now: free the session here, every callback failing at once.
    end_ = true;
    if (s_) {
      for (int i = 0; i < 8 && libssh2_session_free(s_) == LIBSSH2_ERROR_EAGAIN; ++i) {
      }
    }
  }

  Task<Error> handshake(ClientConfig cfg);
  void start();

  // Client
  Task<Result<net::ConnPtr>> Dial(std::string host, uint16_t port) override;
  Task<void> Wait() override;
  Error Close() override;

  // For the channels; each runs on the strand.
  // Fills st->received with what the channel has, waiting for at least one byte.
  Task<Error> read(channelPtr st);
  Task<Result<size_t>> write(channelPtr st, std::span<const std::byte> buf);
  Task<void> sendEOF(channelPtr st);
  Task<void> closeChannel(channelPtr st);
  // Lets waiting reads and writes look at their deadlines and flags again.
  void wake() {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->input_.notify();
      self->drained_.notify();
    });
  }
  const asio::any_io_executor& strand() const { return strand_; }
  const net::ConnPtr& conn() const { return conn_; }

 private:
  static ssize_t sendCb(libssh2_socket_t, const void* buf, size_t len, int, void** abstract);
  static ssize_t recvCb(libssh2_socket_t, void* buf, size_t len, int, void** abstract);
  Task<void> readLoop();
  Task<void> writeLoop();
  Task<Result<net::ConnPtr>> open(std::string host, uint16_t port);
  Task<void> waitEnd();
  // Marks the connection ended with err (the first cause is kept) and wakes every waiter.
  void end(Error err);
  // The library's last error as "ssh: <what>: <text>", or the connection's end when it has ended.
  Error failure(std::string_view what) const;
  // Waits after LIBSSH2_ERROR_EAGAIN: false when this task was cancelled, or the connection has ended and the
  // library has read everything that came before.
  Task<bool> again(wakeup& w, net::Deadline d = {});

  asio::any_io_executor strand_;
  net::ConnPtr conn_;
  LIBSSH2_SESSION* s_ = nullptr;
  // Strand only, from here down (end_ is also read by the destructor, when nothing else runs).
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  std::vector<uint8_t> out_;
  bool end_ = false;
  Error endErr_;
  int endRetries_ = 0;
  bool opening_ = false;
  wakeup input_, drained_, queued_, consumed_, opened_, ended_;
  std::atomic<bool> closed_{false};
};

ssize_t client::sendCb(libssh2_socket_t, const void* buf, size_t len, int, void** abstract) {
  auto* c = static_cast<client*>(*abstract);
  if (c->end_) return -EPIPE;
  auto* p = static_cast<const uint8_t*>(buf);
  c->out_.insert(c->out_.end(), p, p + len);
  c->queued_.notify();
  return static_cast<ssize_t>(len);
}

ssize_t client::recvCb(libssh2_socket_t, void* buf, size_t len, int, void** abstract) {
  auto* c = static_cast<client*>(*abstract);
  const size_t avail = c->in_.size() - c->inPos_;
  if (avail == 0) return c->end_ ? -ECONNRESET : -EAGAIN;
  const size_t n = std::min(len, avail);
  std::memcpy(buf, c->in_.data() + c->inPos_, n);
  c->inPos_ += n;
  if (c->inPos_ == c->in_.size()) {
    c->in_.clear();
    c->inPos_ = 0;
  }
  if (avail >= kHighWater && avail - n < kHighWater) c->consumed_.notify();
  return static_cast<ssize_t>(n);
}

void client::end(Error err) {
  if (end_) return;
  end_ = true;
  endErr_ = err ? std::move(err) : ErrEOF();
  conn_->Close();
  for (auto* w : {&input_, &drained_, &queued_, &consumed_, &opened_, &ended_}) w->notify();
}

Error client::failure(std::string_view what) const {
  if (end_) return Errorf("ssh: %s: %w", what, endErr_);
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s_, &msg, &len, 0);
  return Error("ssh: " + std::string(what) + ": " + std::string(msg ? msg : "", static_cast<size_t>(len)));
}

Task<bool> client::again(wakeup& w, net::Deadline d) {
  // Bytes that came before the end are still the library's to read.
  // (A few more calls at most: one normally reads them all.)
  const auto unread = [this] { return inPos_ < in_.size() && ++endRetries_ <= 16; };
  if (end_) co_return unread();
  co_await waitUntil(w, d);
  if (co_await cancelled()) co_return false;
  co_return !end_ || unread();
}

void client::start() {
  auto self = shared_from_this();
  runtime::Spawn(strand_, self->readLoop());
  runtime::Spawn(strand_, self->writeLoop());
}

Task<void> client::readLoop() {
  auto self = shared_from_this();
  std::vector<std::byte> buf(kReadChunk);
  while (!end_) {
    if (in_.size() - inPos_ >= kHighWater) {
      co_await consumed_.wait();
      continue;
    }
    auto r = co_await conn_->Read(buf);
    if (!r) {
      end(r.error());
      break;
    }
    if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(inPos_));
      inPos_ = 0;
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    in_.insert(in_.end(), p, p + *r);
    input_.notify();
  }
}

Task<void> client::writeLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> chunk;
  while (!end_) {
    if (out_.empty()) {
      co_await queued_.wait();
      continue;
    }
    chunk.clear();
    chunk.swap(out_);
    if (auto e = co_await net::WriteFull(*conn_, std::span<const uint8_t>(chunk))) {
      end(e);
      break;
    }
    drained_.notify();
  }
}

Task<Error> client::handshake(ClientConfig cfg) {
  // Cancellation is looked at between the library's calls; a cancelled wait must not throw out of one.
  co_await asio::this_coro::throw_if_cancelled(false);
  initLibrary();
  s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (!s_) co_return Error("ssh: cannot make a session");
  libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&client::sendCb));
  libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&client::recvCb));
  libssh2_session_set_blocking(s_, 0);
  if (!cfg.ClientVersion.empty() && libssh2_session_banner_set(s_, cfg.ClientVersion.c_str()) != 0)
    co_return failure("client version");
  if (!cfg.HostKeyAlgorithms.empty()) {
    std::string list;
    for (const auto& a : cfg.HostKeyAlgorithms) list += (list.empty() ? "" : ",") + a;
    if (libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY, list.c_str()) != 0)
      co_return failure("host-key algorithms");
  }
  start();

  int rc;
  while ((rc = libssh2_session_handshake(s_, placeholderSocket())) == LIBSSH2_ERROR_EAGAIN) {
    if (!co_await again(input_)) break;
  }
  if (rc != 0) co_return Errorf("ssh: handshake failed: %w", failure("key exchange"));

  size_t keyLen = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(s_, &keyLen, &keyType);
  if (!key) co_return Errorf("ssh: handshake failed: %w", failure("host key"));
  auto hostKey = ParsePublicKey(std::span(reinterpret_cast<const uint8_t*>(key), keyLen));
  if (!hostKey) co_return Errorf("ssh: handshake failed: %w", hostKey.error());
  if (cfg.HostKeyCallback) {
    if (auto e = cfg.HostKeyCallback(*hostKey)) co_return Errorf("ssh: handshake failed: %w", e);
  }

  // Public key first, then password; a method the server turns down passes to the next.
  const char* user = cfg.User.c_str();
  const auto userLen = static_cast<unsigned>(cfg.User.size());
  std::string tried;
  if (!cfg.PrivateKey.empty()) {
    tried += "publickey";
    const char* pass = cfg.Passphrase.empty() ? nullptr : cfg.Passphrase.c_str();
    while ((rc = libssh2_userauth_publickey_frommemory(s_, user, userLen, nullptr, 0, cfg.PrivateKey.data(),
                                                       cfg.PrivateKey.size(), pass)) == LIBSSH2_ERROR_EAGAIN) {
      if (!co_await again(input_)) break;
    }
    if (rc == 0) co_return Error();
    if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED)
      co_return Errorf("ssh: handshake failed: %w", failure("public key authentication"));
  }
  if (!cfg.Password.empty()) {
    tried += tried.empty() ? "password" : " password";
    while ((rc = libssh2_userauth_password_ex(s_, user, userLen, cfg.Password.c_str(),
                                              static_cast<unsigned>(cfg.Password.size()), nullptr)) ==
           LIBSSH2_ERROR_EAGAIN) {
      if (!co_await again(input_)) break;
    }
    if (rc == 0) co_return Error();
    if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED)
      co_return Errorf("ssh: handshake failed: %w", failure("password authentication"));
  }
  co_return Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [" + tried +
                  "], no supported methods remain");
}

Task<void> client::waitEnd() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!end_ && !co_await cancelled()) co_await ended_.wait();
}

Task<void> client::Wait() {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->waitEnd(), asio::use_awaitable);
}

Error client::Close() {
  if (closed_.exchange(true)) return {};
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->end(ErrNetClosing()); });
  return conn_->Close();
}

// The stream of one channel. Its operations run on the connection's strand.
class channelConn final : public net::Conn {
 public:
  channelConn(std::shared_ptr<client> c, channelPtr st) : c_(std::move(c)), st_(std::move(st)) {}
  ~channelConn() override { Close(); }

  // net::Conn
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (st_->closed.load()) co_return Fail(ErrClosedPipe());
    if (buf.empty()) co_return 0;
    auto& got = st_->received;
    if (st_->taken == got.size()) {
      auto c = c_;
      if (auto e = co_await asio::co_spawn(c->strand(), c->read(st_), asio::use_awaitable)) co_return Fail(e);
    }
    const size_t n = std::min(buf.size(), got.size() - st_->taken);
    std::memcpy(buf.data(), got.data() + st_->taken, n);
    st_->taken += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (st_->closed.load()) co_return Fail(ErrClosedPipe());
    auto c = c_;
    co_return co_await asio::co_spawn(c->strand(), c->write(st_, buf), asio::use_awaitable);
  }
  Error Close() override {
    if (st_->closed.exchange(true)) return {};
    runtime::Spawn(c_->strand(), c_->closeChannel(st_));
    return {};
  }
  Error CloseWrite() override {
    if (st_->closed.load()) return ErrClosedPipe();
    runtime::Spawn(c_->strand(), c_->sendEOF(st_));
    return {};
  }
  HostPort LocalAddr() const override { return c_->conn()->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->conn()->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override {
    st_->readDeadline.store(t.time_since_epoch().count(), std::memory_order_release);
    c_->wake();
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    st_->writeDeadline.store(t.time_since_epoch().count(), std::memory_order_release);
    c_->wake();
    return {};
  }

 private:
  std::shared_ptr<client> c_;
  channelPtr st_;
};

Task<Error> client::read(channelPtr st) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& got = st->received;
  got.resize(kChannelChunk);
  st->taken = 0;
  size_t have = 0;
  Error err;
  for (;;) {
    if (st->closed.load() || !st->ch) {
      err = ErrClosedPipe();
      break;
    }
    auto n = libssh2_channel_read(st->ch, reinterpret_cast<char*>(got.data() + have), got.size() - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
      if (have < got.size()) continue;  // more may be queued already
      break;
    }
    if (have > 0) break;
    if (n == 0 && libssh2_channel_eof(st->ch)) {
      err = ErrEOF();
      break;
    }
    if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
      err = failure("channel read");
      break;
    }
    const auto d = deadlineOf(st->readDeadline);
    if (passed(d)) {
      err = ErrTimeout();
      break;
    }
    if (!co_await again(input_, d)) {
      if (end_) err = endErr_;
      else if (co_await cancelled()) err = ErrCanceled();
      if (err) break;
    }
  }
  got.resize(have);
  co_return err;
}

Task<Result<size_t>> client::write(channelPtr st, std::span<const std::byte> buf) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  size_t done = 0;
  while (done < buf.size()) {
    if (st->closed.load() || !st->ch) co_return Fail(ErrClosedPipe());
    if (end_) co_return Fail(endErr_);
    const auto d = deadlineOf(st->writeDeadline);
    if (passed(d)) co_return Fail(ErrTimeout());
    if (out_.size() >= kHighWater) {
      if (!co_await again(drained_, d) && co_await cancelled()) co_return Fail(ErrCanceled());
      continue;
    }
    auto rest = buf.subspan(done);
    auto n = libssh2_channel_write(st->ch, reinterpret_cast<const char*>(rest.data()), rest.size());
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) co_return Fail(failure("channel write"));
    // No window left: the server's window adjustment comes in as input.
    if (!co_await again(input_, d) && co_await cancelled()) co_return Fail(ErrCanceled());
  }
  co_return done;
}

Task<void> client::sendEOF(channelPtr st) {
  auto self = shared_from_this();
  while (!st->closed.load() && st->ch && libssh2_channel_send_eof(st->ch) == LIBSSH2_ERROR_EAGAIN) {
    if (!co_await again(input_)) break;
  }
}

Task<void> client::closeChannel(channelPtr st) {
  auto self = shared_from_this();
  input_.notify();
  drained_.notify();
  if (!st->ch) co_return;
  // The close waits for the server's: the library frees the channel only after it.
  while (!end_ && libssh2_channel_close(st->ch) == LIBSSH2_ERROR_EAGAIN) {
    if (!co_await again(input_)) break;
  }
  int rc;
  for (int spins = 0; (rc = libssh2_channel_free(st->ch)) == LIBSSH2_ERROR_EAGAIN && spins < 8; ++spins) {
    if (!end_) co_await input_.wait();
  }
  if (rc != LIBSSH2_ERROR_EAGAIN) st->ch = nullptr;
}

Task<Result<net::ConnPtr>> client::open(std::string host, uint16_t port) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  // The library keeps the state of a channel open in the session: one open at a time.
  while (opening_ && !end_) co_await opened_.wait();
  if (end_) co_return Fail(Errorf("ssh: open channel: %w", endErr_));
  opening_ = true;
  LIBSSH2_CHANNEL* ch = nullptr;
  Error err;
  for (;;) {
    ch = libssh2_channel_direct_tcpip_ex(s_, host.c_str(), port, "0.0.0.0", 0);
    if (ch) break;
    if (libssh2_session_last_errno(s_) != LIBSSH2_ERROR_EAGAIN || end_) {
      err = failure("open channel");
      break;
    }
    // Not cancellable halfway: the open must run to its end before the next one starts.
    co_await input_.wait();
  }
  opening_ = false;
  opened_.notify();
  if (!ch) co_return Fail(err);
  auto st = std::make_shared<channelState>();
  st->ch = ch;
  co_return net::ConnPtr(std::make_shared<channelConn>(self, st));
}

Task<Result<net::ConnPtr>> client::Dial(std::string host, uint16_t port) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->open(std::move(host), port), asio::use_awaitable);
}

}  // namespace

Task<Result<ClientPtr>> Handshake(net::ConnPtr conn, ClientConfig config) {
  auto c = std::make_shared<client>(conn);
  auto e = co_await asio::co_spawn(c->strand(), c->handshake(std::move(config)), asio::use_awaitable);
  if (e) {
    c->Close();
    co_return Fail(e);
  }
  co_return ClientPtr(c);
}

}  // namespace korvel::ssh
