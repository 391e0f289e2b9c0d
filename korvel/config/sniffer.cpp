/*
 * Turns the raw sniffer block into the sniffer's own configuration. The plain switches are copied
 * and the per-kind settings resolved first, then the domain and address lists are built one after
 * another, each awaited with the rule providers at hand, so those must be parsed beforehand. The
 * first error ends the work and no partial configuration is returned.
 */
#include "korvel/common/base/format.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/component/sniffer/config.h"
#include "korvel/config/dns.h"
#include "korvel/config/inbound.h"
#include "korvel/config/raw.h"
#include "korvel/log/log.h"

namespace korvel::config {
namespace {

// Maps the kind named `name` (any case) to one setting; "not find the sniffer[%s]" when no kind has that name.
Error addSniffer(sniffer::Config& cfg, const std::string& name, bool overrideDest,
                 const utils::IntRanges<uint16_t>& ports) {
  auto kind = sniffer::TypeOfName(name);
  if (!kind) return Errorf("not find the sniffer[%s]", name);
  // Assignment by kind: if two names differ only in case, the one handled last replaces the other.
  cfg.Sniffers[*kind] = sniffer::SnifferConfig{overrideDest, ports};
  return {};
}

// The per-kind settings: the sniff mapping when it has entries, else the older sniffing list with the block's
// port whitelist.
Error parseSniffers(sniffer::Config& cfg, const RawSniffer& raw) {
  // One entry here is enough for the older list and its ports to be ignored entirely, so a bad
  // port there raises no error.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, block] : raw.Sniff) {
      auto ports = utils::NewUnsignedRangesFromList<uint16_t>(block.Ports);
      if (!ports) return ports.error();
      // A block's own value wins even when it is false; only a block that leaves it out takes the
      // outer setting.
      if (auto e = addSniffer(cfg, name, block.OverrideDest.value_or(raw.OverrideDest), *ports)) return e;
    }
    return {};
  }
  // Only the warning depends on Enable: a bad port or an unknown name below fails the parse even
  // with sniffing disabled.
  if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
  auto ports = utils::NewUnsignedRangesFromList<uint16_t>(raw.Ports);
  if (!ports) return ports.error();
  for (const auto& name : raw.Sniffing) {
    if (auto e = addSniffer(cfg, name, raw.OverrideDest, *ports)) return e;
  }
  return {};
}

}  // namespace

// Both parameters are references held across the awaits, so the caller must keep them alive until
// the coroutine ends.
boost::asio::awaitable<Result<sniffer::Config>> parseSniffer(const RuleProviderMap& providers,
                                                             const RawSniffer& raw) {
  sniffer::Config cfg;
  cfg.Enable = raw.Enable;
  cfg.ForceDnsMapping = raw.ForceDnsMapping;
  cfg.ParsePureIp = raw.ParsePureIp;
  if (auto e = parseSniffers(cfg, raw)) co_return Fail(e);

  // The lists are awaited in turn, so with several bad ones the first in this order is reported.
  auto forceDomain = co_await parseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", providers);
  if (!forceDomain) co_return Fail(Errorf("error in force-domain, error:%w", forceDomain.error()));
  cfg.ForceDomain = std::move(*forceDomain);
  auto skipSrc = co_await parseIPCIDR(raw.SkipSrcAddress, nullptr, "sniffer.skip-src-address", providers);
  if (!skipSrc) co_return Fail(Errorf("error in skip-src-address, error:%w", skipSrc.error()));
  cfg.SkipSrcAddress = std::move(*skipSrc);
  auto skipDst = co_await parseIPCIDR(raw.SkipDstAddress, nullptr, "sniffer.skip-dst-address", providers);
  if (!skipDst) co_return Fail(Errorf("error in skip-dst-address, error:%w", skipDst.error()));
  cfg.SkipDstAddress = std::move(*skipDst);
  auto skipDomain = co_await parseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", providers);
  if (!skipDomain) co_return Fail(Errorf("error in skip-domain, error:%w", skipDomain.error()));
  cfg.SkipDomain = std::move(*skipDomain);
  co_return cfg;
}

}  // namespace korvel::config
