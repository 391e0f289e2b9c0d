#include "korvel/transport/tls/tls.h"

#include <atomic>
#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/log/log.h"

namespace korvel::tls {
namespace {

// Lends the caller's stream to the TLS client: its Close reaches the stream only once the handshake succeeded,
// because on failure the stream is still the caller's.
class lentConn final : public net::Conn {
 public:
  explicit lentConn(net::ConnPtr c) : c_(std::move(c)) {}
  void handOver() { owned_.store(true); }

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override { return owned_.load() ? c_->Close() : Error(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  std::atomic<bool> owned_{false};
};

}  // namespace

const Error& ErrRealityNeedsFingerprint() {
  static const Error* e = new Error("tls: REALITY needs a browser client hello; set client-fingerprint");
  return *e;
}

Result<ca::TLSConfigPtr> TLSConfig::ToStdConfig() const {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = Host;
  cfg->InsecureSkipVerify = SkipCertVerify;
  cfg->NextProtos = NextProtos;
  ca::Option opt;
  opt.TLSConfig = cfg;
  opt.Fingerprint = FingerPrint;
  opt.ZeroTrust = false;
  opt.Certificate = Certificate;
  opt.PrivateKey = PrivateKey;
  return ca::GetTLSConfig(std::move(opt));
}

net::Task<Result<net::ConnPtr>> StreamTLSConn(ContextPtr ctx, net::ConnPtr stream, const TLSConfig& cfg) {
  auto std = cfg.ToStdConfig();
  if (!std) co_return Fail(std.error());
  // An unknown name warns and leaves the standard client.
  auto found = GetFingerprint(cfg.ClientFingerprint);
  ClientHelloID helloID = found.first;
  bool hello = found.second;
  // REALITY rides on the browser hello.
  if (cfg.Reality && !hello) co_return Fail(ErrRealityNeedsFingerprint());
  if (cfg.ECH && !cfg.Reality) {
    if (!cfg.ECH->Client.GetEncryptedClientHelloConfigList) co_return Fail(Error("tls: ECH: no ECHConfigList source"));
    // A failed lookup ends the dial before any handshake.
    if (auto e = co_await cfg.ECH->Client.ClientHandleUTLS(ctx, **std)) co_return Fail(e);
    // Only the own engine speaks ECH: without a fingerprint it sends Chrome's hello.
    if (!hello) {
      helloID = GetFingerprint("chrome").first;
      hello = true;
    }
  }
  if (ctx->Done()) co_return Fail(ctx->Err());

  auto lent = std::make_shared<lentConn>(stream);
  // The context ends the handshake through the stream's deadline, which leaves the stream open. The end
  // callback and the clean-up below share a lock, so that a callback still setting the deadline (read, then
  // write) cannot leave a write deadline behind once the handshake is over.
  struct cutState {
    std::mutex mu;
    bool finished = false;
  };
  auto cut = std::make_shared<cutState>();
  auto reg = ctx->AfterFunc([stream, cut] {
    std::lock_guard lk(cut->mu);
    if (!cut->finished) stream->SetDeadline(net::Clock::now());
  });
  Result<ca::TLSConnPtr> r;
  if (cfg.Reality) {
    auto u = co_await GetRealityConn(ctx, lent, helloID, cfg.Host, *cfg.Reality);
    if (!u) r = Fail(u.error());
    else r = ca::TLSConnPtr(*u);
  } else if (hello) {
    auto u = UClient(lent, *std, helloID, cfg.Host);
    if (!u) {
      r = Fail(u.error());
    } else if (auto e = co_await (*u)->Handshake()) {
      r = Fail(e);
    } else {
      r = ca::TLSConnPtr(*u);
    }
  } else {
    r = co_await ca::Client(lent, *std, cfg.Host);
  }
  bool stopped = reg.Stop();
  {
    std::lock_guard lk(cut->mu);
    cut->finished = true;
  }
  Error ended = ctx->Err();
  if (!stopped || ended) stream->SetDeadline({});
  if (ended) {
    if (r) (*r)->Close();
    co_return Fail(ended);
  }
  if (!r) co_return Fail(r.error());
  lent->handOver();
  net::ConnPtr out = *r;
  co_return out;
}

std::optional<ca::ConnectionState> GetTLSConnectionState(net::Wrapper* c) {
  if (auto* t = net::Cast<ca::TLSConn>(c)) return t->State();
  return std::nullopt;
}

}  // namespace korvel::tls
