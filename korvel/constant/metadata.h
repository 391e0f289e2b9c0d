// Metadata: the description of one proxied connection or UDP flow, read by rules, outbounds and the tracker.
// A record is owned by its connection's task and mutated without locks; other tasks work on a Clone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/constant/codec_fwd.h"
#include "korvel/constant/dns.h"
#include "korvel/constant/network.h"
#include "korvel/constant/type.h"

namespace korvel::constant {

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  IP SrcIP;
  IP DstIP;  // absent when only a host name is known
  // nullopt until a rule looked the codes up.
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IP InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;  // empty when the destination is an address
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  // The address objects as the inbound received them; never written out.
  std::optional<HostPort> RawSrcAddr;
  std::optional<HostPort> RawDstAddr;
  std::string SniffHost;

  // Host, else "<nil>" without a destination address, else the address text.
  std::string String() const;
  // String and DstPort joined; an IPv6 destination goes in brackets.
  std::string RemoteAddress() const;
  // SrcIP and SrcPort joined; an absent source prints "invalid IP".
  std::string SourceAddress() const;
  korvel::AddrPort SourceAddrPort() const;
  korvel::AddrPort AddrPort() const;
  // The UDP destination; nullopt unless the network is udp and DstIP is present.
  std::optional<korvel::AddrPort> UDPAddr() const;
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  constant::AddrType AddrType() const;
  // The host domain rules match against: the sniffed one when there is one.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // The source as logs show it, with the process when known.
  std::string SourceDetail() const;

  // For redir-host and hosts records with a resolved address: a copy without Host, so that an outbound dials
  // the address the kernel resolved. Otherwise m itself.
  static std::shared_ptr<Metadata> Pure(const std::shared_ptr<Metadata>& m);
  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }

  // Sets the destination from an address value; an invalid one changes nothing.
  Error SetRemoteAddr(const HostPort& addr);
  // Sets the destination from "host:port"; on a split error the record stays as it was.
  Error SetRemoteAddress(std::string_view hostport);
  void SwapSrcDst();

  // The JSON object of the connection tracker: keys in field order, ports as strings, absent lists null.
  boost::json::object MarshalJSON() const;
};

}  // namespace korvel::constant
