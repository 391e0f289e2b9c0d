// The "gost-relay" outbound: TCP and UDP to the destination through a gost relay server, optionally inside TLS
// and a one-stream smux session.
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/gost/gost.h"

namespace korvel::outbound {

// One configuration entry for this outbound. No field is marked as required in Members, so a
// missing server or port shows up as its default and is refused by NewGostRelay.
struct GostRelayOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // Wide enough to hold an out-of-range number such as 70000 unchanged, so that the 1 to 65535
  // check can refuse it. The default 0 fails that check too.
  int64_t Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  // Handed to the relay dialer and also reported as SMUX by ProxyInfo.
  bool Mux = false;
  // From here down the fields go to the relay dialer as they are; NewGostRelay does not check them
  // or fill in defaults.
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  using Self = GostRelayOption;
  // Ties the fields to their configuration keys. A field added above needs an entry here before it
  // can be read from a configuration.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name"),
                           r::Field(&Self::Server, "Server", "server"), r::Field(&Self::Port, "Port", "port"),
                           r::Field(&Self::Forward, "Forward", "forward"), r::Field(&Self::UDP, "UDP", "udp"),
                           r::Field(&Self::TLS, "TLS", "tls"), r::Field(&Self::Mux, "Mux", "mux"),
                           r::Field(&Self::SNI, "SNI", "sni"), r::Field(&Self::Username, "Username", "username"),
                           r::Field(&Self::Password, "Password", "password"),
                           r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           r::Field(&Self::Certificate, "Certificate", "certificate"),
                           r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           r::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"));
  }
  KORVEL_RECORD_FIELDS(GostRelayOption, "proxy")
};

class GostRelay final : public Base {
 public:
  // Leaves relay_ empty; NewGostRelay fills it in before handing out the adapter.
  GostRelay(BaseOption base, GostRelayOption option) : Base(std::move(base)), option_(std::move(option)) {}

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  // Read by ProxyInfo. The relay dialer received its own settings at creation, so changing this
  // copy later would not affect dialing.
  GostRelayOption option_;
  constant::DialerPtr relay_;

  // Lets the factory set relay_, which can only be built once the adapter and its dial options
  // exist.
  friend Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option, const BuildContext& ctx);
};

// "gost-relay %s requires a valid server and port".
Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
