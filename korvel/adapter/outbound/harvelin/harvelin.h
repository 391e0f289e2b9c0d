// The harvelin outbound (also built for the types "naive" and "anytls-native"): the service's own protocol to
// its nodes, one stream per TCP connection or UDP association.
#pragma once

#include <optional>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/value.h"
#include "korvel/transport/harvelin/secure/record.h"

namespace korvel::harvelin {
// A declaration is enough here because Harvelin only stores a shared_ptr to the client and returns
// a reference to it; code that calls the client needs its full definition.
class Client;
}

namespace korvel::outbound {

struct HarvelinPaddingOption {
  int64_t MaxPadding = 0;
  int64_t MaxPercent = 0;
  int64_t MaxTotal = 0;
  using Self = HarvelinPaddingOption;
  // Pairs each field with its C++ name and its key in the proxy entry, so a new option needs an
  // entry here as well as a member.
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::MaxPadding, "MaxPadding", "max-padding"),
                           structure::record::Field(&Self::MaxPercent, "MaxPercent", "max-percent"),
                           structure::record::Field(&Self::MaxTotal, "MaxTotal", "max-total"));
  }
  KORVEL_RECORD_FIELDS(HarvelinPaddingOption, "proxy")
};

struct HarvelinOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  // Not marked Required, because resolveNaivePublicKey can take the key from the table when the
  // entry gives none.
  std::string ServerPublicKey;
  bool UDP = false;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  // Zero is the default for these numbers, so a key left out and a key set to 0 look the same in
  // the record.
  int64_t HandshakeTimeout = 0;
  int64_t IdleSessionCheckInterval = 0;
  int64_t IdleSessionTimeout = 0;
  int64_t MinIdleSession = 0;
  // Unlike the plain numbers, the optional tells an absent padding block from one whose three
  // values are all 0.
  std::optional<HarvelinPaddingOption> Padding;
  using Self = HarvelinOption;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Embed(&Self::Basic, "Basic"),
                           structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::Port, "Port", "port").Required(),
                           structure::record::Field(&Self::Password, "Password", "password").Required(),
                           structure::record::Field(&Self::ServerPublicKey, "ServerPublicKey", "server-public-key"),
                           structure::record::Field(&Self::UDP, "UDP", "udp"),
                           structure::record::Field(&Self::TLS, "TLS", "tls"),
                           structure::record::Field(&Self::SNI, "SNI", "sni"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::HandshakeTimeout, "HandshakeTimeout", "handshake-timeout"),
                           structure::record::Field(&Self::IdleSessionCheckInterval, "IdleSessionCheckInterval", "idle-session-check-interval"),
                           structure::record::Field(&Self::IdleSessionTimeout, "IdleSessionTimeout", "idle-session-timeout"),
                           structure::record::Field(&Self::MinIdleSession, "MinIdleSession", "min-idle-session"),
                           structure::record::Field(&Self::Padding, "Padding", "padding"));
  }
  KORVEL_RECORD_FIELDS(HarvelinOption, "proxy")
};

// Decodes and validates one proxy entry; *out holds the decoded record in every case.
Error DecodeHarvelinOption(const structure::Value& entry, HarvelinOption* out);

// What validateHarvelinOption makes of the record, in the transport's own types: the key is a
// fixed-size value instead of text, and the padding is no longer optional.
struct validatedHarvelin {
  harvelin::secure::Key32 PublicKey{};
  harvelin::secure::PaddingOptions Padding;
};
Result<validatedHarvelin> validateHarvelinOption(const HarvelinOption& o);
// The key text: the option's own, else the node's member of the key table.
Result<std::string> resolveNaivePublicKey(const HarvelinOption& o);

// Must be owned by a shared_ptr before shared_from_this is called on it, so not from the
// constructor, where the standard library throws std::bad_weak_ptr.
class Harvelin final : public Base, public std::enable_shared_from_this<Harvelin> {
 public:
  // Tag taken by the constructor, which can thus stay public, as std::make_shared needs, while a
  // call with just an option and a base does not compile.
  struct Private {};
  Harvelin(Private, HarvelinOption o, BaseOption base);
  ~Harvelin() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  bool SupportUOT() const override { return option_.UDP; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // Returns a reference to the member, valid only as long as this object; copy the pointer to keep
  // the client longer.
  const std::shared_ptr<harvelin::Client>& client() const { return client_; }
  const HarvelinOption& option() const { return option_; }

 private:
  // The constructor receives no client, so the builder is a friend and can reach client_ itself.
  friend Result<ProxyAdapterPtr> NewHarvelin(const HarvelinOption& o, const BuildContext& ctx);
  std::shared_ptr<harvelin::Client> client_;
  HarvelinOption option_;
};

Result<ProxyAdapterPtr> NewHarvelin(const HarvelinOption& o, const BuildContext& ctx = {});

// True for the "type" texts this kind is registered under.
bool IsHarvelinType(std::string_view type);

}  // namespace korvel::outbound
