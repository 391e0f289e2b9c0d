// The harvelin outbound (also built for the types "naive" and "anytls-native"): the service's own protocol to
// its nodes, one stream per TCP connection or UDP association.
#pragma once

#include <optional>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/value.h"
#include "korvel/transport/harvelin/secure/record.h"

namespace korvel::harvelin {
class Client;
}

namespace korvel::outbound {

struct HarvelinPaddingOption {
  int64_t MaxPadding = 0;
  int64_t MaxPercent = 0;
  int64_t MaxTotal = 0;
  KORVEL_FIELDS(HarvelinPaddingOption, KORVEL_FIELD(MaxPadding, R"(proxy:"max-padding,omitempty")"),
                KORVEL_FIELD(MaxPercent, R"(proxy:"max-percent,omitempty")"),
                KORVEL_FIELD(MaxTotal, R"(proxy:"max-total,omitempty")"));
};

struct HarvelinOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string ServerPublicKey;
  bool UDP = false;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  int64_t HandshakeTimeout = 0;
  int64_t IdleSessionCheckInterval = 0;
  int64_t IdleSessionTimeout = 0;
  int64_t MinIdleSession = 0;
  std::optional<HarvelinPaddingOption> Padding;
  KORVEL_FIELDS(HarvelinOption, KORVEL_EMBED(Basic, ""), KORVEL_FIELD(Name, R"(proxy:"name")"),
                KORVEL_FIELD(Server, R"(proxy:"server")"), KORVEL_FIELD(Port, R"(proxy:"port")"),
                KORVEL_FIELD(Password, R"(proxy:"password")"),
                KORVEL_FIELD(ServerPublicKey, R"(proxy:"server-public-key,omitempty")"),
                KORVEL_FIELD(UDP, R"(proxy:"udp,omitempty")"), KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"),
                KORVEL_FIELD(SNI, R"(proxy:"sni,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(HandshakeTimeout, R"(proxy:"handshake-timeout,omitempty")"),
                KORVEL_FIELD(IdleSessionCheckInterval, R"(proxy:"idle-session-check-interval,omitempty")"),
                KORVEL_FIELD(IdleSessionTimeout, R"(proxy:"idle-session-timeout,omitempty")"),
                KORVEL_FIELD(MinIdleSession, R"(proxy:"min-idle-session,omitempty")"),
                KORVEL_FIELD(Padding, R"(proxy:"padding,omitempty")"));
};

// Decodes and validates one proxy entry; *out holds the decoded record in every case.
Error DecodeHarvelinOption(const structure::Value& entry, HarvelinOption* out);

struct validatedHarvelin {
  harvelin::secure::Key32 PublicKey{};
  harvelin::secure::PaddingOptions Padding;
};
Result<validatedHarvelin> validateHarvelinOption(const HarvelinOption& o);
// The key text: the option's own, else the node's member of the key table.
Result<std::string> resolveNaivePublicKey(const HarvelinOption& o);

class Harvelin final : public Base, public std::enable_shared_from_this<Harvelin> {
 public:
  struct Private {};
  Harvelin(Private, HarvelinOption o, BaseOption base);
  ~Harvelin() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  bool SupportUOT() const override { return option_.UDP; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const std::shared_ptr<harvelin::Client>& client() const { return client_; }
  const HarvelinOption& option() const { return option_; }

 private:
  friend Result<ProxyAdapterPtr> NewHarvelin(const HarvelinOption& o, const BuildContext& ctx);
  std::shared_ptr<harvelin::Client> client_;
  HarvelinOption option_;
};

Result<ProxyAdapterPtr> NewHarvelin(const HarvelinOption& o, const BuildContext& ctx = {});

// True for the "type" texts this kind is registered under.
bool IsHarvelinType(std::string_view type);

}  // namespace korvel::outbound
