/*
 * Turns an exit node choice into an address by searching the peers of a status, and supplies a
 * node whose start, dials and sockets all fail with one shared error.
 */
#include "korvel/component/tailnode/node.h"

namespace korvel::tailnode {

const Error& ErrNotSupported() {
  static const Error e("tailscale: embedded node is not supported yet");
  return e;
}

Error MaskedPrefs::SetExitNodeIP(std::string_view text, const Status& st) {
  // Text that parses as an IP is matched against peer addresses and is not tried as a name
  // afterwards.
  if (auto ip = IP::Parse(text)) {
    for (const auto& p : st.peers)
      for (const auto& a : p.addresses)
        if (a == *ip) {
          if (!p.exitNodeOption) return Error("node " + std::string(text) + " is not advertising an exit node");
          // The field is set just before a successful return, so an error leaves the earlier
          // choice in place.
          exitNodeIP = *ip;
          return {};
        }
    return Error("no node found in netmap with IP " + std::string(text));
  }
  for (const auto& p : st.peers) {
    std::string dns = p.dnsName;
    if (!dns.empty() && dns.back() == '.') dns.pop_back();
    // With the final dot removed, "box.net.example." is matched by "box.net.example" and by its
    // first label "box". The first peer that matches decides: if it is no exit node or has no IPv4
    // address, later peers of the same name are not tried.
    if (p.hostName != text && dns != text && dns.substr(0, dns.find('.')) != text) continue;
    if (!p.exitNodeOption) return Error("node " + std::string(text) + " is not advertising an exit node");
    for (const auto& a : p.addresses)
      if (a.Is4()) {
        exitNodeIP = a;
        return {};
      }
    return Error("node " + std::string(text) + " has no IPv4 address");
  }
  return Error("invalid value " + std::string(text) + " for exit node: not an IP address or a known peer name");
}

namespace {

class unsupportedNode final : public EmbeddedNode {
 public:
  explicit unsupportedNode(Settings s) : s_(std::move(s)) {}
  Error Start() override { return ErrNotSupported(); }
  // Succeeds even though Start failed, so a caller can close the node without a special case.
  Error Close() override { return {}; }
  Result<LocalClientPtr> LocalClient() override { return Fail(ErrNotSupported()); }
  Task<Error> WaitRunning(ContextPtr) override { co_return ErrNotSupported(); }
  IP TailnetIPv4() override { return {}; }
  IP TailnetIPv6() override { return {}; }
  Task<Result<net::ConnPtr>> DialTCP(ContextPtr, AddrPort, AddrPort) override { co_return Fail(ErrNotSupported()); }
  Result<net::PacketConnPtr> ListenUDP(AddrPort) override { return Fail(ErrNotSupported()); }

 private:
  Settings s_;
};

}  // namespace

EmbeddedNodePtr NewNode(Settings s) { return std::make_shared<unsupportedNode>(std::move(s)); }

}  // namespace korvel::tailnode
