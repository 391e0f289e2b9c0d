// The part that the protocol-server entries (`trojan`, `anytls`, `vmess`, `vless`) share: the option block, the
// server record made of it, and the one server that listens on all the entry's addresses. Listen needs the
// complete server type, so only the kind's own source file builds an entry.
#pragma once

#include <memory>
#include <string>

#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/entries/local.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

// The TLS members of every protocol-server entry, in their order (ServerEntry::init copies them into the record).
#define KORVEL_SERVER_TLS_FIELDS \
  std::string Certificate;       \
  std::string PrivateKey;        \
  std::string ClientAuthType;    \
  std::string ClientAuthCert;    \
  std::string EchKey;            \
  bool AllowInsecure = false;

#define KORVEL_SERVER_TLS_MEMBERS                                                  \
  record::Field(&Self::Certificate, "Certificate", "certificate"),                 \
      record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),               \
      record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),  \
      record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),  \
      record::Field(&Self::EchKey, "EchKey", "ech-key"),                           \
      record::Field(&Self::AllowInsecure, "AllowInsecure", "allow-insecure")

template <class Opt, class Record, class L>
class ServerEntry : public Entry {
 public:
  std::string Address() const override { return server_ ? JoinAddresses(server_->AddrList()) : std::string(); }
  Error Close() override { return server_ ? server_->Close() : Error(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override {
    auto s = L::New(record_, std::move(tunnel), base_.Additions());
    if (!s) return s.error();
    server_ = std::move(*s);
    log::Infoln("%s[%s] proxy listening at: %s", label_, Name(), Address());
    return {};
  }

  const Record& Server() const { return record_; }

 protected:
  explicit ServerEntry(std::string_view label) : label_(label) {}

  // Keeps the option block, reads its base part and fills the record's fields that every such server has; the
  // kind fills the rest.
  Error init(Opt option) {
    config_ = std::make_shared<Opt>(std::move(option));
    auto b = Base::New(config_->Base);
    if (!b) return b.error();
    base_ = std::move(*b);
    const Opt& o = *config_;
    record_.Enable = true;
    record_.Listen = base_.RawAddress();
    record_.Certificate = o.Certificate;
    record_.PrivateKey = o.PrivateKey;
    record_.ClientAuthType = o.ClientAuthType;
    record_.ClientAuthCert = o.ClientAuthCert;
    record_.EchKey = o.EchKey;
    // VMess has no plain-TCP switch.
    if constexpr (requires { o.AllowInsecure; }) record_.AllowInsecure = o.AllowInsecure;
    return {};
  }

  std::shared_ptr<Opt> config_;
  Record record_;

 private:
  std::string_view label_;
  std::shared_ptr<L> server_;
};

// The registry's constructor of an entry kind E whose New takes its option block.
template <class E, class Opt>
Result<InboundListenerPtr> NewServerEntry(Opt option) {
  auto e = E::New(std::move(option));
  if (!e) return Fail(e.error());
  return InboundListenerPtr(std::move(*e));
}

}  // namespace korvel::listener::entries
