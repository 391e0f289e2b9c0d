/*
 * Opens outgoing streams to one configured server and tracks their raw connections until they
 * close. A dial passes from open through dial to dialEntry, which wraps the raw connection in a
 * directConn, registers it, adds TLS when configured and runs the key exchange; writeStage then
 * sends the request on the resulting stream. The client and its raw streams refer to each other
 * only weakly, and mu_ guards both the registry and closed_. Closing the client, or the end of its
 * context, cancels set-ups under way and closes the registered streams.
 */
#include "korvel/transport/harvelin/client.h"

#include "korvel/common/base/format.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/transport/harvelin/secure/handshake.h"

namespace korvel::harvelin {

using namespace std::chrono_literals;
using secure::saturatingDeadline;

// One raw stream of the client; everything but Close passes straight through.
class directConn final : public net::Conn {
 public:
  directConn(net::ConnPtr c, std::weak_ptr<Client> owner) : c_(std::move(c)), owner_(std::move(owner)) {}
  ~directConn() override { Close(); }

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  // Takes the client's mu_ through forget, so it must not be called with that lock held. Later
  // calls, the destructor's among them, skip the body and hand back the first result.
  Error Close() override {
    std::call_once(once_, [this] {
      if (auto o = owner_.lock()) o->forget(this);
      err_ = c_->Close();
    });
    return err_;
  }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::ConnPtr c_;
  std::weak_ptr<Client> owner_;
  std::once_flag once_;
  Error err_;
};

Client::Client(Private, ContextPtr parent, ClientConfig cfg) : config_(std::move(cfg)) {
  if (config_.HandshakeTimeout == 0ns) config_.HandshakeTimeout = 10s;
  // Requests carry this 32-byte digest as their Key, not the password text.
  auto digest = secure::Sha256(
      std::span(reinterpret_cast<const uint8_t*>(config_.Password.data()), config_.Password.size()));
  std::copy(digest.begin(), digest.end(), password_.begin());
  std::tie(ctx_, cancel_) = Context::WithCancel(parent ? parent : Context::Background());
}

Client::~Client() {
  closeOnEnd_.Stop();
  cancel_();
}

ClientPtr NewClient(ContextPtr ctx, ClientConfig cfg) {
  auto c = std::make_shared<Client>(Client::Private{}, std::move(ctx), std::move(cfg));
  std::weak_ptr<Client> weak = c;
  // The callback holds a weak pointer because a shared one, kept by the client's own context,
  // would stop the client from being destroyed. No weak pointer exists before make_shared returns,
  // so the constructor cannot register this.
  c->closeOnEnd_ = c->ctx_->AfterFunc([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  return c;
}

// Call with mu_ held, since Close sets closed_ under it.
bool Client::closedOrDone() const { return closed_ || ctx_->Done(); }

// Counts from registration in dialEntry, so streams still in TLS or the key exchange are included.
size_t Client::openStreams() const {
  std::lock_guard lk(mu_);
  return connections_.size();
}

void Client::forget(directConn* c) {
  std::lock_guard lk(mu_);
  connections_.erase(c);
}

Error Client::Close() {
  std::vector<std::shared_ptr<directConn>> snapshot;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [p, w] : connections_)
      if (auto c = w.lock()) snapshot.push_back(std::move(c));
  }
  cancel_();
  // mu_ is free by now because each Close reaches forget, which locks it and erases from the map
  // walked above. The snapshot keeps the streams alive meanwhile.
  for (auto& c : snapshot) c->Close();
  return {};
}

net::Task<Result<net::ConnPtr>> Client::DialTCP(ContextPtr ctx, HostPort destination) {
  Request r;
  r.Command = CommandTCP;
  r.Key = password_;
  r.Destination = std::move(destination);
  co_return co_await open(std::move(ctx), std::move(r));
}

net::Task<Result<net::ConnPtr>> Client::DialUOT(ContextPtr ctx) {
  Request r;
  r.Command = CommandUOT;
  r.Key = password_;
  co_return co_await open(std::move(ctx), std::move(r));
}

net::Task<Result<net::ConnPtr>> Client::open(ContextPtr ctx, Request req) {
  if (auto e = validateRequest(req)) co_return Fail(dialer::NoEntryRetry(e));
  {
    std::lock_guard lk(mu_);
    if (closedOrDone()) co_return Fail(dialer::NoEntryRetry(ErrNetClosing()));
  }
  // Keeps the client alive while this coroutine is suspended; the steps below use its members.
  auto self = shared_from_this();
  // Named parts, not a structured binding: clang 14 cannot capture those in the lambda below.
  auto withDeadline = Context::WithDeadline(ctx, saturatingDeadline(config_.HandshakeTimeout));
  auto& child = std::get<0>(withDeadline);
  auto& cancel = std::get<1>(withDeadline);
  // The watcher: closing the client cancels this set-up.
  auto watcher = ctx_->AfterFunc([cancel] { cancel(); });
  // Declared after watcher and cancel, so it is destroyed while both still exist, whichever
  // co_return is taken.
  struct over {
    Context::Registration& w;
    CancelFunc& c;
    ~over() {
      w.Stop();
      c();
    }
  } done{watcher, cancel};

  auto conn = co_await dial(child);
  if (!conn) co_return Fail(conn.error());
  net::ConnPtr stream = *conn;
  // The lambda borrows stream and req from this frame, which outlives the awaited call. Errors
  // from here are wrapped in NoEntryRetry, while those of dial are returned as they came.
  auto err = co_await writeStage(child, stream, [&stream, &req]() { return WriteRequest(*stream, req); });
  if (err) {
    stream->Close();
    co_return Fail(dialer::NoEntryRetry(Errorf("naive direct request: %w", err)));
  }
  co_return stream;
}

net::Task<Result<net::ConnPtr>> Client::dial(ContextPtr ctx) {
  std::function<net::Task<Result<net::ConnPtr>>(ContextPtr)> step = [this](ContextPtr c) {
    return dialEntry(std::move(c));
  };
  co_return co_await dialer::DialEntryWithRecovery<net::ConnPtr>(std::move(ctx), "Naive", config_.Server.String(),
                                                                  step);
}

net::Task<Result<net::ConnPtr>> Client::dialEntry(ContextPtr ctx) {
  if (!config_.Dialer) co_return Fail(Error("naive dial: no dialer"));
  auto raw = co_await config_.Dialer(ctx, config_.Server);
  if (!raw) co_return Fail(Errorf("naive dial: %w", raw.error()));
  auto dc = std::make_shared<directConn>(*raw, weak_from_this());
  bool refused = false;
  {
    // The closed check and the insertion share one lock hold. Either Close finds this stream in
    // the map, or this code sees closed_ and closes the stream itself; none slips between.
    std::lock_guard lk(mu_);
    if (closedOrDone())
      refused = true;
    else
      connections_.emplace(dc.get(), dc);
  }
  if (refused) {
    dc->Close();
    co_return Fail(ErrNetClosing());
  }
  net::ConnPtr stream = dc;
  if (config_.TLSConfig) {
    auto std = config_.TLSConfig->ToStdConfig();
    if (!std) {
      dc->Close();
      co_return Fail(Errorf("naive tls config: %w", std.error()));
    }
    auto [hctx, hcancel] = Context::WithDeadline(ctx, saturatingDeadline(config_.HandshakeTimeout));
    auto t = co_await tls::StreamTLSConn(hctx, dc, *config_.TLSConfig);
    hcancel();
    if (!t) {
      dc->Close();
      co_return Fail(Errorf("naive tls handshake: %w", t.error()));
    }
    stream = *t;
  }
  auto hs = co_await secure::ClientHandshake(ctx, stream, config_.ServerPublicKey, config_.HandshakeTimeout,
                                             config_.Padding);
  if (!hs) {
    // Closes the raw stream, which also takes it out of the registry; the same holds for the TLS
    // failures above.
    dc->Close();
    co_return Fail(Errorf("naive secure handshake: %w", hs.error()));
  }
  dialer::CompleteEntryHandshake(ctx);
  co_return std::move(*hs);
}

// Runs step under its own deadline, with cancellation closing the stream to break off a blocked
// write. On an error the caller closes the stream.
net::Task<Error> Client::writeStage(ContextPtr ctx, net::ConnPtr stream, std::function<net::Task<Error>()> step) {
  auto [c, cancel] = Context::WithDeadline(ctx, saturatingDeadline(config_.HandshakeTimeout));
  struct release {
    CancelFunc& f;
    ~release() { f(); }
  } rel{cancel};
  net::Deadline dl = c->Deadline() ? *c->Deadline() : net::Deadline{};
  if (auto e = stream->SetWriteDeadline(dl)) co_return e;
  auto reg = c->AfterFunc([stream] { stream->Close(); });
  Error err = co_await step();
  // Has to precede the cancel in rel, which would otherwise fire the callback and close a healthy
  // stream.
  reg.Stop();
  // Checked before err: a cancelled context may have closed the stream, so its error is the cause
  // and a successful step no longer counts.
  if (auto e = c->Err()) co_return e;
  bool clientClosed;
  {
    std::lock_guard lk(mu_);
    clientClosed = closedOrDone();
  }
  if (clientClosed) co_return ctx_->Err() ? ctx_->Err() : ErrNetClosing();
  if (err) co_return err;
  // Clears the set-up deadline so that it does not cut off later writes on the stream.
  co_return stream->SetWriteDeadline({});
}

net::Task<Error> WriteRequest(net::Conn& stream, const Request& req) {
  auto bytes = EncodeRequest(req);
  if (!bytes) co_return bytes.error();
  size_t done = 0;
  // Carries on after partial writes: with 100 bytes and a first write of 60, done becomes 60 and
  // the next span holds 40. A count of 0 would loop forever and one above the span would overrun
  // it, so both end in ErrShortWrite.
  while (done < bytes->size()) {
    auto rest = std::as_bytes(std::span(*bytes).subspan(done));
    auto r = co_await stream.Write(rest);
    if (!r) co_return r.error();
    if (*r == 0 || *r > rest.size()) co_return ErrShortWrite();
    done += *r;
  }
  co_return Error();
}

}  // namespace korvel::harvelin
