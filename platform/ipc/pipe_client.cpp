#include "platform/ipc/pipe_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ipc/frame_codec.h"

namespace tarvolen::ipc {

namespace asio = boost::asio;
using korvel::Error;
using korvel::Fail;
using korvel::Result;
using Socket = asio::local::stream_protocol::socket;

const Error& ErrFrameTooLarge() {
  static const Error& e = *new Error(frameTooLargeMessage());
  return e;
}

const Error& ErrQueueFull() {
  static const Error& e = *new Error("pipe queue full");
  return e;
}

struct PipeClient::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(std::move(ex)), sock(strand) {}

  asio::any_io_executor strand;  // reads, writes and the close run here, one at a time
  Socket sock;
  FrameDecoder decoder;

  struct Queued {
    std::string frame;
    bool bounded;
  };

  mutable std::mutex mu;
  std::deque<Queued> queue;
  // Bounded frames queued or being written.
  std::size_t boundedFrames = 0;
  std::size_t boundedBytes = 0;
  bool writing = false;
  bool closed = false;
  WriteErrorHandler onWriteError;

  void report(const Error& e) {
    WriteErrorHandler h;
    {
      std::lock_guard lk(mu);
      h = onWriteError;
    }
    if (h) h(e);
  }
};

namespace {

std::string sysText(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// The server must be this user, or for a root core the owner of the socket's directory, which must then be a
// real directory nobody else can write into (else another user could have put the socket there).
Error checkServer(int fd, const std::string& path) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Error("pipe server credentials unavailable: " + std::string(std::strerror(errno)));
  const uid_t me = geteuid();
  if (cred.uid == me) return Error();
  if (me == 0) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return Error(sysText("stat", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Error("pipe directory " + dir + " is not a directory");
    if ((st.st_mode & 022) != 0) return Error("pipe directory " + dir + " is writable by others");
    if (cred.uid == st.st_uid) return Error();
    return Error("pipe server uid " + std::to_string(cred.uid) + " does not own " + dir);
  }
  return Error("pipe server uid " + std::to_string(cred.uid) + " is not this user (" + std::to_string(me) + ")");
}

korvel::runtime::Task<Result<std::string>> readFrame(std::shared_ptr<PipeClient::Impl> impl) {
  auto& dec = impl->decoder;
  for (;;) {
    if (auto f = dec.next()) co_return std::move(*f);
    if (dec.failed()) co_return Fail(ErrFrameTooLarge());
    // A large payload is read in place, a step at a time, so a header alone does not make 32 MiB appear.
    auto space = dec.prepare(std::clamp<std::size_t>(dec.missing(), 65536, std::size_t(1) << 20));
    auto [ec, n] = co_await impl->sock.async_read_some(asio::buffer(space.data(), space.size()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        co_return Fail(dec.buffered() > 0 ? korvel::ErrUnexpectedEOF() : korvel::ErrEOF());
      co_return Fail(korvel::ErrorFromCode(ec));
    }
    dec.commit(n);
  }
}

korvel::runtime::Task<void> drain(std::shared_ptr<PipeClient::Impl> impl) {
  for (;;) {
    PipeClient::Impl::Queued next;
    {
      std::lock_guard lk(impl->mu);
      if (impl->queue.empty()) {
        impl->writing = false;
        co_return;
      }
      next = std::move(impl->queue.front());
      impl->queue.pop_front();
    }
    auto [ec, n] =
        co_await asio::async_write(impl->sock, asio::buffer(next.frame), asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A bounded frame holds its place until it is written, so the bound also covers the one in flight.
    if (next.bounded) {
      std::lock_guard lk(impl->mu);
      if (impl->boundedFrames > 0) {
        --impl->boundedFrames;
        impl->boundedBytes -= std::min(impl->boundedBytes, next.frame.size());
      }
    }
    if (ec) impl->report(korvel::ErrorFromCode(ec));
  }
}

}  // namespace

Result<std::shared_ptr<PipeClient>> PipeClient::Dial(const std::string& path, PipeDialOptions opt) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail("dial " + path + ": invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto end = std::chrono::steady_clock::now() + opt.deadline;
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::FromSystem(errno, sysText("socket", path, errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(fd);
    // A full backlog is the busy pipe: wait and try again. Anything else ends the attempt.
    if (err != EAGAIN) return Fail(Error::FromSystem(err, sysText("dial", path, err)));
    if (std::chrono::steady_clock::now() + opt.busyRetry > end)
      return Fail(Error::Wrap("dial " + path + ": i/o timeout", {korvel::ErrTimeout()}));
    std::this_thread::sleep_for(opt.busyRetry);
  }
  if (auto e = checkServer(fd, path)) {
    ::close(fd);
    return Fail(Error("dial " + path + ": " + e.Text()));
  }
  auto impl = std::make_shared<Impl>(korvel::runtime::Strand());
  boost::system::error_code ec;
  impl->sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(korvel::ErrorFromCode(ec));
  }
  return std::make_shared<PipeClient>(std::move(impl));
}

PipeClient::PipeClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeClient::~PipeClient() { Close(); }

korvel::runtime::Task<Result<std::string>> PipeClient::ReadFrame() {
  co_return co_await asio::co_spawn(impl_->strand, readFrame(impl_), asio::use_awaitable);
}

namespace {

// Whether one more bounded frame of `size` bytes would pass the bound; the first one always does. Under mu.
bool boundFull(const PipeClient::Impl& impl, const FrameBound& bound, std::size_t size) {
  return impl.boundedFrames > 0 && (impl.boundedFrames >= bound.frames || impl.boundedBytes + size > bound.bytes);
}

// Queues a frame, of the bounded class when a bound is given, and starts the writer when it is idle.
Error enqueue(const std::shared_ptr<PipeClient::Impl>& impl, std::string_view payload,
              const std::optional<FrameBound>& bound) {
  const std::size_t size = payload.size() + 4;
  if (bound) {
    // Checked before the frame is built, so a refusal costs no copy.
    std::lock_guard lk(impl->mu);
    if (!impl->closed && boundFull(*impl, *bound, size)) return ErrQueueFull();
  }
  auto frame = encodeFrameText(payload);
  if (!frame) return ErrFrameTooLarge();
  bool start = false, closed = false;
  {
    std::lock_guard lk(impl->mu);
    closed = impl->closed;
    if (!closed) {
      if (bound) {
        if (boundFull(*impl, *bound, size)) return ErrQueueFull();
        ++impl->boundedFrames;
        impl->boundedBytes += size;
      }
      impl->queue.push_back({std::move(*frame), bound.has_value()});
      start = !std::exchange(impl->writing, true);
    }
  }
  // After Close a frame fails as a write on the closed link would.
  if (closed) impl->report(korvel::ErrNetClosing());
  else if (start) asio::co_spawn(impl->strand, drain(impl), asio::detached);
  return Error();
}

}  // namespace

Error PipeClient::Send(std::string_view payload) { return enqueue(impl_, payload, std::nullopt); }

Error PipeClient::TrySend(std::string_view payload, FrameBound bound) { return enqueue(impl_, payload, bound); }

void PipeClient::SetWriteErrorHandler(WriteErrorHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->onWriteError = std::move(h);
}

std::size_t PipeClient::Pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size();
}

std::size_t PipeClient::PendingBounded() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundedFrames;
}

std::optional<uid_t> PipeClient::PeerUID() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

void PipeClient::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->queue.clear();
    impl_->boundedFrames = 0;
    impl_->boundedBytes = 0;
  }
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ec;
    impl->sock.shutdown(Socket::shutdown_both, ec);
    impl->sock.close(ec);
  });
}

}  // namespace tarvolen::ipc
