#include "korvel/listener/entries/local.h"

#include "korvel/common/base/format.h"
#include "korvel/listener/socks/socks.h"
#include "korvel/listener/tproxy/tproxy.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {
namespace {

template <class L>
std::string joinAddresses(const std::vector<std::shared_ptr<L>>& ls) {
  std::string out;
  for (const auto& l : ls) {
    if (!out.empty()) out += ',';
    out += l->Address();
  }
  return out;
}

template <class L>
void closeAll(const std::vector<std::shared_ptr<L>>& ls, std::string_view format, std::vector<Error>& errs) {
  for (const auto& l : ls) {
    auto addr = l->Address();
    if (auto e = l->Close()) errs.push_back(Errorf(format, addr, e));
  }
}

template <class Opt>
AuthServer authServer(const Opt& o, const std::string& addr) {
  AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = GetAuthStore(o.Users);
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = o.RealityConfig.Build();
  return s;
}

Error notYet(std::string_view type) { return Errorf("inbound type %s: not supported yet", type); }

}  // namespace

Result<std::shared_ptr<Socks>> Socks::New(SocksOption option) {
  auto s = std::make_shared<Socks>();
  s->config_ = std::make_shared<SocksOption>(std::move(option));
  auto b = Base::New(s->config_->Base);
  if (!b) return Fail(b.error());
  s->base_ = std::move(*b);
  s->udp_ = s->config_->UDP;
  return s;
}

Socks::~Socks() = default;

std::string Socks::Address() const { return joinAddresses(stl_); }

Error Socks::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : SplitAddresses(RawAddress())) {
    auto cfg = authServer(*config_, addr);
    auto l = socks::NewWithConfig(cfg, tunnel, base_.Additions());
    if (!l) return l.error();
    stl_.push_back(*l);
    if (udp_) {
      auto u = socks::NewUDP(addr, tunnel, base_.Additions(), cfg.AuthStore);
      if (!u) return u.error();
      sul_.push_back(*u);
    }
  }
  log::Infoln("SOCKS[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error Socks::Close() {
  std::vector<Error> errs;
  closeAll(stl_, "close tcp listener %s err: %w", errs);
  closeAll(sul_, "close udp listener %s err: %w", errs);
  return JoinErrors(std::move(errs));
}

Result<std::shared_ptr<TProxy>> TProxy::New(TProxyOption option) {
  auto t = std::make_shared<TProxy>();
  t->config_ = std::make_shared<TProxyOption>(std::move(option));
  auto b = Base::New(t->config_->Base);
  if (!b) return Fail(b.error());
  t->base_ = std::move(*b);
  t->udp_ = t->config_->UDP;
  return t;
}

TProxy::~TProxy() = default;

std::string TProxy::Address() const { return joinAddresses(lTCP_); }

Error TProxy::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : SplitAddresses(RawAddress())) {
    auto l = tproxy::New(addr, tunnel, base_.Additions());
    if (!l) return l.error();
    lTCP_.push_back(*l);
    if (udp_) {
      auto u = tproxy::NewUDP(addr, tunnel, base_.Additions());
      if (!u) return u.error();
      lUDP_.push_back(*u);
    }
  }
  log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error TProxy::Close() {
  std::vector<Error> errs;
  closeAll(lTCP_, "close tcp listener %s err: %w", errs);
  closeAll(lUDP_, "close udp listener %s err: %w", errs);
  return JoinErrors(std::move(errs));
}

Result<InboundListenerPtr> NewSocks(SocksOption option) {
  auto s = Socks::New(std::move(option));
  if (!s) return Fail(s.error());
  return *s;
}

Result<InboundListenerPtr> NewTProxy(TProxyOption option) {
  auto t = TProxy::New(std::move(option));
  if (!t) return Fail(t.error());
  return *t;
}

Result<InboundListenerPtr> NewHTTP(HTTPOption option) {
  if (auto b = Base::New(option.Base); !b) return Fail(b.error());
  return Fail(notYet("http"));
}

Result<InboundListenerPtr> NewMixed(MixedOption option) {
  if (auto b = Base::New(option.Base); !b) return Fail(b.error());
  return Fail(notYet("mixed"));
}

Result<InboundListenerPtr> NewRedir(RedirOption option) {
  if (auto b = Base::New(option.Base); !b) return Fail(b.error());
  return Fail(notYet("redir"));
}

}  // namespace korvel::listener::entries
