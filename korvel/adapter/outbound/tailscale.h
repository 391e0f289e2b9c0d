// The "tailscale" outbound: an embedded tailnet node, started on first use with the user's preferences, whose
// stack carries TCP and UDP from the node's own addresses; DNS questions go through the node, also for name
// servers written "tailscale://" and the outbound's name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/component/tailnode/node.h"

namespace korvel::outbound {

struct TailscaleOption {
  BasicOption Basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;

  using Self = TailscaleOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name"),
        r::Field(&Self::Hostname, "Hostname", "hostname"), r::Field(&Self::AuthKey, "AuthKey", "auth-key"),
        r::Field(&Self::ControlURL, "ControlURL", "control-url"), r::Field(&Self::StateDir, "StateDir", "state-dir"),
        r::Field(&Self::Ephemeral, "Ephemeral", "ephemeral"), r::Field(&Self::UDP, "UDP", "udp"),
        r::Field(&Self::AcceptRoutes, "AcceptRoutes", "accept-routes"),
        r::Field(&Self::ExitNode, "ExitNode", "exit-node"),
        r::Field(&Self::ExitNodeAllowLANAccess, "ExitNodeAllowLANAccess", "exit-node-allow-lan-access"));
  }
  KORVEL_RECORD_FIELDS(TailscaleOption, "proxy")
};

// The preference changes applied at start, none when nothing is to change.
std::optional<tailnode::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o);
// Whether the exit node waits for the node's status: any text but "auto:" with an expression.
bool tailscaleExitNodeNeedsStatus(const TailscaleOption& o);

using TailnodeFactory = std::function<tailnode::EmbeddedNodePtr(tailnode::Settings)>;

class Tailscale final : public Base {
 public:
  Tailscale(BaseOption base, TailscaleOption option);
  ~Tailscale() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const MetadataPtr&) const override { return true; }
  Error Close() override;

  const TailscaleOption& option() const { return option_; }
  struct state;

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscaleWithNode(TailscaleOption option, const BuildContext& ctx,
                                                                 TailnodeFactory node);
  TailscaleOption option_;
  std::shared_ptr<state> st_;
  resolver::ResolverPtr dnsResolver_;
};

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option, const BuildContext& ctx = {});
// The same with another node (tests).
Result<std::shared_ptr<Tailscale>> NewTailscaleWithNode(TailscaleOption option, const BuildContext& ctx,
                                                        TailnodeFactory node);

}  // namespace korvel::outbound
