// The local proxy entries: `http`, `socks`, `mixed`, `redir` and `tproxy`. Each opens one protocol listener per
// listen address (and a UDP one beside it where UDP is on), reports their bound addresses and closes them.
#pragma once

#include <memory>
#include <vector>

#include "korvel/listener/entries/base.h"

namespace korvel::listener::socks {
// The listener types are only held through shared_ptr in this header, so forward declarations are
// enough; local.cpp includes their full headers.
class Listener;
class UDPListener;
}  // namespace korvel::listener::socks
namespace korvel::listener::http {
class Listener;
}  // namespace korvel::listener::http
namespace korvel::listener::mixed {
class Listener;
}  // namespace korvel::listener::mixed
namespace korvel::listener::redir {
class Listener;
}  // namespace korvel::listener::redir
namespace korvel::listener::tproxy {
class Listener;
class UDPListener;
}  // namespace korvel::listener::tproxy

namespace korvel::listener::entries {

// The members every TLS-capable local entry has after its users (and `udp`).
#define KORVEL_LOCAL_TLS_MEMBERS                                                         \
  , record::Field(&Self::Certificate, "Certificate", "certificate"),                     \
      record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),                     \
      record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),        \
      record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),        \
      record::Field(&Self::EchKey, "EchKey", "ech-key"),                                 \
      record::Field(&Self::RealityConfig, "RealityConfig", "reality-config")

// Declares the members that KORVEL_LOCAL_TLS_MEMBERS describes. The two macros must be changed
// together: a field added only here would compile but have no config key. RealityConfig is
// qualified because the member reuses the type's name.
#define KORVEL_LOCAL_TLS_FIELDS  \
  std::string Certificate;        \
  std::string PrivateKey;         \
  std::string ClientAuthType;     \
  std::string ClientAuthCert;     \
  std::string EchKey;             \
  entries::RealityConfig RealityConfig;

// Settings of the `http` entry. It has no UDP switch, so HTTP opens TCP listeners only.
struct HTTPOption : Option<HTTPOption> {
  BaseOption Base;
  AuthUsers Users;
  KORVEL_LOCAL_TLS_FIELDS

  using Self = HTTPOption;
  static constexpr auto Members() {
    // There is no comma before KORVEL_LOCAL_TLS_MEMBERS because the macro begins with one. It also
    // relies on Self, so it can only be expanded where that alias names the option struct.
    return std::make_tuple(record::Embed(&Self::Base, "Base"),
                           record::Field(&Self::Users, "Users", "users") KORVEL_LOCAL_TLS_MEMBERS);
  }
  KORVEL_RECORD_FIELDS(HTTPOption, "inbound")
};

struct SocksOption : Option<SocksOption> {
  BaseOption Base;
  AuthUsers Users;
  // False here, but the registrar for `socks` presets it to true.
  bool UDP = false;
  KORVEL_LOCAL_TLS_FIELDS

  using Self = SocksOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
                           record::Field(&Self::UDP, "UDP", "udp") KORVEL_LOCAL_TLS_MEMBERS);
  }
  KORVEL_RECORD_FIELDS(SocksOption, "inbound")
};

struct MixedOption : Option<MixedOption> {
  BaseOption Base;
  AuthUsers Users;
  bool UDP = false;
  KORVEL_LOCAL_TLS_FIELDS

  using Self = MixedOption;
  // The same rows as SocksOption. The key `udp` must stay as spelled, because the registrar's
  // preset refers to it.
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
                           record::Field(&Self::UDP, "UDP", "udp") KORVEL_LOCAL_TLS_MEMBERS);
  }
  KORVEL_RECORD_FIELDS(MixedOption, "inbound")
};

// Only the shared base settings: this entry offers no users, TLS or UDP switch of its own.
struct RedirOption : Option<RedirOption> {
  BaseOption Base;

  using Self = RedirOption;
  static constexpr auto Members() { return std::make_tuple(record::Embed(&Self::Base, "Base")); }
  KORVEL_RECORD_FIELDS(RedirOption, "inbound")
};

struct TProxyOption : Option<TProxyOption> {
  BaseOption Base;
  // The only setting beyond the base; there are no users or TLS members, so authServer() cannot be
  // used with this option.
  bool UDP = false;

  using Self = TProxyOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::UDP, "UDP", "udp"));
  }
  KORVEL_RECORD_FIELDS(TProxyOption, "inbound")
};

// The part of every entry kind that the patcher and the tests see.
class Entry : public constant::InboundListener {
 public:
  std::string Name() const override { return base_.Name(); }
  // The address as configured, which Listen() splits into parts. Address(), in contrast, is built
  // from the listeners and is empty until one has been opened.
  std::string RawAddress() const override { return base_.RawAddress(); }

 protected:
  // Filled by New() of each kind after Base::New succeeds. Name(), RawAddress() and Listen() all
  // read it, so an entry has to come from New() and not from its bare constructor.
  Base base_;
};

class HTTP final : public Entry {
 public:
  // Reports a failure of Base::New as an error instead of returning an entry. A successful result
  // is configured but not yet listening.
  static Result<std::shared_ptr<HTTP>> New(HTTPOption option);
  ~HTTP() override;

  std::string Address() const override;
  Error Close() override;
  // Hands out a shared pointer to the entry's own option, so the caller sees the same object and
  // can keep it beyond the entry's lifetime.
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;

 private:
  // Null until New() sets it; Listen() dereferences it without a check.
  std::shared_ptr<HTTPOption> config_;
  std::vector<std::shared_ptr<http::Listener>> l_;
};

class Socks final : public Entry {
 public:
  static Result<std::shared_ptr<Socks>> New(SocksOption option);
  ~Socks() override;

  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;

 private:
  std::shared_ptr<SocksOption> config_;
  // Copied from the option by New(), so changing config_->UDP afterwards has no effect on
  // Listen().
  bool udp_ = false;
  // One TCP listener per opened address. Address() is built from this list alone.
  std::vector<std::shared_ptr<socks::Listener>> stl_;
  // Stays empty when udp_ is false, in which case closing it does nothing.
  std::vector<std::shared_ptr<socks::UDPListener>> sul_;
};

class Mixed final : public Entry {
 public:
  static Result<std::shared_ptr<Mixed>> New(MixedOption option);
  ~Mixed() override;

  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;

 private:
  std::shared_ptr<MixedOption> config_;
  std::vector<std::shared_ptr<mixed::Listener>> l_;
  // These are socks UDP listeners, not a mixed type: only the TCP side of this entry serves two
  // protocols.
  std::vector<std::shared_ptr<socks::UDPListener>> lUDP_;
  bool udp_ = false;
};

// Listens and accepts, but this platform cannot read a redirected connection's first destination, so each
// one is closed at once.
class Redir final : public Entry {
 public:
  static Result<std::shared_ptr<Redir>> New(RedirOption option);
  ~Redir() override;

  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;

 private:
  std::shared_ptr<RedirOption> config_;
  // There is no UDP list beside it, because redir listens on TCP only.
  std::vector<std::shared_ptr<redir::Listener>> l_;
};

class TProxy final : public Entry {
 public:
  static Result<std::shared_ptr<TProxy>> New(TProxyOption option);
  ~TProxy() override;

  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;

 private:
  std::shared_ptr<TProxyOption> config_;
  bool udp_ = false;
  // Filled beside lTCP_, one per address, when udp_ is set. Close() handles lTCP_ first and this
  // list second, whatever the declaration order.
  std::vector<std::shared_ptr<tproxy::UDPListener>> lUDP_;
  std::vector<std::shared_ptr<tproxy::Listener>> lTCP_;
};

// Factories returning the common interface pointer, for callers that do not need the concrete
// class; each forwards to New() of its kind.
Result<InboundListenerPtr> NewSocks(SocksOption option);
Result<InboundListenerPtr> NewTProxy(TProxyOption option);
Result<InboundListenerPtr> NewHTTP(HTTPOption option);
Result<InboundListenerPtr> NewMixed(MixedOption option);
Result<InboundListenerPtr> NewRedir(RedirOption option);

}  // namespace korvel::listener::entries
