// The `hysteria2` entry: a Hysteria2 server on the entry's listen addresses.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/server_entry.h"

namespace korvel::listener::hysteria2 {
// Named here only as a template argument of ServerEntry, so a forward declaration is enough and
// users of this header do not pull in the server's own header.
class Listener;
}

namespace korvel::listener::entries {

// Settings of one entry, as plain values. A new setting needs a member here, a row in Members(),
// and a copy line in Hysteria2::New if the server record is to receive it.
struct Hysteria2Option : Option<Hysteria2Option> {
  BaseOption Base;
  std::map<std::string, std::string> Users;
  std::string Obfs, ObfsPassword;
  int64_t ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  // Unlike the other protocol settings, these five are not copied into the record by
  // Hysteria2::New.
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // Zero means nothing was set; New passes it on unchanged and puts no default of its own in its
  // place.
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // this struct.
  entries::MuxOption MuxOption;
  config::Hysteria2RealmOption RealmOpts;
  // The four window sizes are unsigned, unlike the other numeric settings here, so they cannot
  // hold a negative value.
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;

  using Self = Hysteria2Option;
  // Ties each member pointer to its C++ name and its hyphenated config key, such as ObfsPassword
  // to `obfs-password`. The key is what a config spells, so renaming a member is harmless to
  // configs but changing a key is not. Base is embedded and has no key of its own.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
        record::Field(&Self::Obfs, "Obfs", "obfs"), record::Field(&Self::ObfsPassword, "ObfsPassword", "obfs-password"),
        record::Field(&Self::ObfsMinPacketSize, "ObfsMinPacketSize", "obfs-min-packet-size"),
        record::Field(&Self::ObfsMaxPacketSize, "ObfsMaxPacketSize", "obfs-max-packet-size"),
        record::Field(&Self::Certificate, "Certificate", "certificate"),
        record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),
        record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),
        record::Field(&Self::EchKey, "EchKey", "ech-key"),
        record::Field(&Self::MaxIdleTime, "MaxIdleTime", "max-idle-time"),
        record::Field(&Self::ALPN, "ALPN", "alpn"), record::Field(&Self::Up, "Up", "up"),
        record::Field(&Self::Down, "Down", "down"),
        record::Field(&Self::IgnoreClientBandwidth, "IgnoreClientBandwidth", "ignore-client-bandwidth"),
        record::Field(&Self::Masquerade, "Masquerade", "masquerade"), record::Field(&Self::CWND, "CWND", "cwnd"),
        record::Field(&Self::BBRProfile, "BBRProfile", "bbr-profile"),
        record::Field(&Self::UdpMTU, "UdpMTU", "udp-mtu"),
        record::Field(&Self::MuxOption, "MuxOption", "mux-option"),
        record::Field(&Self::RealmOpts, "RealmOpts", "realm-opts"),
        record::Field(&Self::InitialStreamReceiveWindow, "InitialStreamReceiveWindow", "initial-stream-receive-window"),
        record::Field(&Self::MaxStreamReceiveWindow, "MaxStreamReceiveWindow", "max-stream-receive-window"),
        record::Field(&Self::InitialConnectionReceiveWindow, "InitialConnectionReceiveWindow",
                      "initial-connection-receive-window"),
        record::Field(&Self::MaxConnectionReceiveWindow, "MaxConnectionReceiveWindow",
                      "max-connection-receive-window"));
  }
  KORVEL_RECORD_FIELDS(Hysteria2Option, "inbound")
};

class Hysteria2 final : public ServerEntry<Hysteria2Option, config::Hysteria2Server, hysteria2::Listener> {
 public:
  // This name differs in case from the registered type `hysteria2`. The constructor is public
  // because std::make_shared in New() calls it; an object made directly has not been through
  // init().
  Hysteria2() : ServerEntry("Hysteria2") {}
  static Result<std::shared_ptr<Hysteria2>> New(Hysteria2Option option);
  ~Hysteria2() override;
};

}  // namespace korvel::listener::entries
