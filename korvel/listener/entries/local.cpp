/*
 * Runs the five local proxy entries, which share one life cycle. New() stores the option and
 * builds the base from it without opening a socket; Listen() then splits the raw address and opens
 * a protocol listener for each part, and Close() closes what was opened. The listener vectors
 * carry the state between these calls: Listen() fills them, while Address() and Close() walk them.
 * Registrars at the end connect each type name to its factory through a thin New function.
 */
#include "korvel/listener/entries/local.h"
#include "korvel/listener/entries/registry.h"

#include "korvel/common/base/format.h"
#include "korvel/listener/http/http.h"
#include "korvel/listener/mixed/mixed.h"
#include "korvel/listener/redir/redir.h"
#include "korvel/listener/socks/socks.h"
#include "korvel/listener/tproxy/tproxy.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {
namespace {

// Joins the listeners' own addresses with commas, so two listeners at `a:1` and `b:2` give
// `a:1,b:2`. An empty list, as before Listen(), gives an empty string.
template <class L>
std::string joinAddresses(const std::vector<std::shared_ptr<L>>& ls) {
  std::string out;
  for (const auto& l : ls) {
    if (!out.empty()) out += ',';
    out += l->Address();
  }
  return out;
}

// Closes each listener even when an earlier one fails, adding one formatted error per failure to
// errs. The list itself is not cleared. Callers with TCP and UDP lists pass the same errs twice,
// so TCP errors come first.
template <class L>
void closeAll(const std::vector<std::shared_ptr<L>>& ls, std::string_view format, std::vector<Error>& errs) {
  for (const auto& l : ls) {
    // Taken before Close() so that the error text can name the address the listener had while
    // open.
    auto addr = l->Address();
    if (auto e = l->Close()) errs.push_back(Errorf(format, addr, e));
  }
}

// Builds the listener settings for one address. It compiles only for options that have Users and
// the KORVEL_LOCAL_TLS_FIELDS members, which means HTTP, Socks and Mixed but not Redir or TProxy.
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

}  // namespace

Result<std::shared_ptr<HTTP>> HTTP::New(HTTPOption option) {
  auto h = std::make_shared<HTTP>();
  // The option is moved into config_ first, so everything after this reads the stored copy; the
  // parameter is no longer usable. If Base::New fails, the half-built entry is released with its
  // shared pointer.
  h->config_ = std::make_shared<HTTPOption>(std::move(option));
  auto b = Base::New(h->config_->Base);
  if (!b) return Fail(b.error());
  h->base_ = std::move(*b);
  return h;
}

HTTP::~HTTP() = default;

std::string HTTP::Address() const { return joinAddresses(l_); }

// Opens the addresses in order and stops at the first failure. Listeners opened before that stay
// in l_, where Close() can reach them.
Error HTTP::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : SplitAddresses(RawAddress())) {
    auto l = http::NewWithConfig(authServer(*config_, addr), tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
  }
  // Logs the addresses reported by the listeners, not the configured text, so this has to come
  // after the loop.
  log::Infoln("HTTP[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error HTTP::Close() {
  std::vector<Error> errs;
  closeAll(l_, "close tcp listener %s err: %w", errs);
  return JoinErrors(std::move(errs));
}

Result<std::shared_ptr<Socks>> Socks::New(SocksOption option) {
  auto s = std::make_shared<Socks>();
  s->config_ = std::make_shared<SocksOption>(std::move(option));
  auto b = Base::New(s->config_->Base);
  if (!b) return Fail(b.error());
  s->base_ = std::move(*b);
  // Listen() consults this copy to decide whether UDP listeners are opened.
  s->udp_ = s->config_->UDP;
  return s;
}

Socks::~Socks() = default;

// Reports the TCP listeners only; the UDP ones in sul_ are left out.
std::string Socks::Address() const { return joinAddresses(stl_); }

Error Socks::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : SplitAddresses(RawAddress())) {
    // Kept in a variable because the UDP listener below uses the same AuthStore, so both check
    // against one set of users.
    auto cfg = authServer(*config_, addr);
    auto l = socks::NewWithConfig(cfg, tunnel, base_.Additions());
    if (!l) return l.error();
    // Stored before UDP is tried, so if NewUDP fails, Close() still finds this TCP listener.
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

Result<std::shared_ptr<Mixed>> Mixed::New(MixedOption option) {
  auto m = std::make_shared<Mixed>();
  m->config_ = std::make_shared<MixedOption>(std::move(option));
  auto b = Base::New(m->config_->Base);
  if (!b) return Fail(b.error());
  m->base_ = std::move(*b);
  m->udp_ = m->config_->UDP;
  return m;
}

Mixed::~Mixed() = default;

std::string Mixed::Address() const { return joinAddresses(l_); }

// Works like Socks::Listen, with a mixed listener for TCP. The UDP side is the plain socks UDP
// listener, since HTTP proxying has no part in it.
Error Mixed::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : SplitAddresses(RawAddress())) {
    auto cfg = authServer(*config_, addr);
    auto l = mixed::NewWithConfig(cfg, tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
    if (udp_) {
      auto u = socks::NewUDP(addr, tunnel, base_.Additions(), cfg.AuthStore);
      if (!u) return u.error();
      lUDP_.push_back(*u);
    }
  }
  log::Infoln("Mixed(http+socks)[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error Mixed::Close() {
  std::vector<Error> errs;
  closeAll(l_, "close tcp listener %s err: %w", errs);
  closeAll(lUDP_, "close udp listener %s err: %w", errs);
  return JoinErrors(std::move(errs));
}

Result<std::shared_ptr<Redir>> Redir::New(RedirOption option) {
  auto r = std::make_shared<Redir>();
  r->config_ = std::make_shared<RedirOption>(std::move(option));
  auto b = Base::New(r->config_->Base);
  if (!b) return Fail(b.error());
  r->base_ = std::move(*b);
  return r;
}

Redir::~Redir() = default;

std::string Redir::Address() const { return joinAddresses(l_); }

// Takes no users or TLS settings: the redir listener gets just the address, the tunnel and the
// base additions.
Error Redir::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : SplitAddresses(RawAddress())) {
    auto l = redir::New(addr, tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
  }
  log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error Redir::Close() {
  std::vector<Error> errs;
  closeAll(l_, "close redir listener %s err: %w", errs);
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

// As in Redir, no authentication settings are passed. Each address gets a TCP listener and, with
// udp_ set, a UDP listener on the same address text.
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

// Turns a concrete result into the common interface type: an error is passed through, and a
// success converts shared_ptr<K> to InboundListenerPtr. K is named by the caller, while O is
// deduced from the option.
template <class K, class O>
Result<InboundListenerPtr> make(O option) {
  auto k = K::New(std::move(option));
  if (!k) return Fail(k.error());
  return InboundListenerPtr(*k);
}

// These wrappers give each kind a plain function with a fixed signature, which is what the
// registrars need to pass as a template argument to Typed.
Result<InboundListenerPtr> NewHTTP(HTTPOption option) { return make<HTTP>(std::move(option)); }
Result<InboundListenerPtr> NewMixed(MixedOption option) { return make<Mixed>(std::move(option)); }
Result<InboundListenerPtr> NewRedir(RedirOption option) { return make<Redir>(std::move(option)); }
Result<InboundListenerPtr> NewSocks(SocksOption option) { return make<Socks>(std::move(option)); }
Result<InboundListenerPtr> NewTProxy(TProxyOption option) { return make<TProxy>(std::move(option)); }

namespace {
// Namespace-scope objects like this are constructed during static initialization, without any call
// from the code here.
const Registrar<ListenerKind> kHTTPListener{{"http"}, {Presets({}), &Typed<HTTPOption, &NewHTTP>}};
// The preset sets `udp` to true although SocksOption::UDP defaults to false, so an option built in
// code without the presets has UDP off. The same holds for `mixed` and `tproxy`.
const Registrar<ListenerKind> kSocksListener{{"socks"}, {Presets({{"udp", true}}), &Typed<SocksOption, &NewSocks>}};
const Registrar<ListenerKind> kMixedListener{{"mixed"}, {Presets({{"udp", true}}), &Typed<MixedOption, &NewMixed>}};
const Registrar<ListenerKind> kRedirListener{{"redir"}, {Presets({}), &Typed<RedirOption, &NewRedir>}};
const Registrar<ListenerKind> kTProxyListener{{"tproxy"},
                                              {Presets({{"udp", true}}), &Typed<TProxyOption, &NewTProxy>}};
}  // namespace

}  // namespace korvel::listener::entries
