// An outbound that carries its connections as streams of a few multiplexed connections to its server.
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/listener/config/option_record.h"
#include "korvel/transport/mux/mux.h"

namespace korvel::outbound {

// Up and Down stay text here; NewSingMux parses them and hands the numbers on together with
// Enabled, even when that is false.
struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;

  using Self = BrutalOption;
  static constexpr auto Members() {
    return std::make_tuple(listener::record::Field(&Self::Enabled, "Enabled", "enabled"),
                           listener::record::Field(&Self::Up, "Up", "up"),
                           listener::record::Field(&Self::Down, "Down", "down"));
  }
  KORVEL_RECORD_FIELDS(BrutalOption, "proxy")
};

// The "smux" block of a proxy entry.
struct SingMuxOption {
  // NewSingMux does not read this flag, so whether to wrap at all is up to its caller.
  bool Enabled = false;
  std::string Protocol;
  // The three limits reach the mux client unchanged, zero included.
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  // Goes to the dialer built around the inner outbound, not to the mux client.
  bool Statistic = false;
  // When set, UDP bypasses the mux and the inner outbound serves it directly.
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;

  using Self = SingMuxOption;
  static constexpr auto Members() {
    namespace r = listener::record;
    // An entry pairs a field with its member name and its configuration key, so a new option needs
    // an entry here as well as a field above.
    return std::make_tuple(r::Field(&Self::Enabled, "Enabled", "enabled"),
                           r::Field(&Self::Protocol, "Protocol", "protocol"),
                           r::Field(&Self::MaxConnections, "MaxConnections", "max-connections"),
                           r::Field(&Self::MinStreams, "MinStreams", "min-streams"),
                           r::Field(&Self::MaxStreams, "MaxStreams", "max-streams"),
                           r::Field(&Self::Padding, "Padding", "padding"),
                           r::Field(&Self::Statistic, "Statistic", "statistic"),
                           r::Field(&Self::OnlyTcp, "OnlyTcp", "only-tcp"),
                           r::Field(&Self::BrutalOpts, "BrutalOpts", "brutal-opts"));
  }
  KORVEL_RECORD_FIELDS(SingMuxOption, "proxy")
};

// Shows the inner outbound's name, address and type as its own, and replaces how connections are
// opened and which UDP support is reported.
class SingMux final : public ProxyAdapter {
 public:
  SingMux(ProxyAdapterPtr inner, std::shared_ptr<mux::Client> client, bool onlyTcp)
      : inner_(std::move(inner)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

  std::string Addr() const override { return inner_->Addr(); }
  Error Close() override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  bool IsL3Protocol(const MetadataPtr& m) const override { return inner_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override;
  // Through the mux, UDP travels inside streams and needs no UDP support beneath: an inner false
  // gives true here, but false once onlyTcp_ is set, as ListenPacketContext then delegates.
  bool SupportUDP() const override { return onlyTcp_ ? inner_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? inner_->SupportUOT() : true; }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const MetadataPtr& m, bool touch) override { return inner_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override { return inner_->ResolveUDP(ctx, m); }

  const mux::Client& Client() const { return *client_; }

 private:
  // Also held by the resolver of packet connections opened through the mux, so it can outlive this
  // wrapper.
  ProxyAdapterPtr inner_;
  std::shared_ptr<mux::Client> client_;
  bool onlyTcp_;
};

// The wrapper, or the client's error ("unknown protocol: ...").
Result<ProxyAdapterPtr> NewSingMux(ProxyAdapterPtr inner, const SingMuxOption& option);

}  // namespace korvel::outbound
