// A cached table of the machine's network interfaces, looked up by name and by address. A table (or the failure
// to build one) is reused for 20 s; FlushCache makes the next lookup build anew.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "platform/netif/netif.h"

namespace korvel::iface {


struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<Prefix> Addresses;

  // A prefix of that family: the first one holding destination when given, else the first not link-local.
  Result<Prefix> PickIPv4Addr(const IP& destination = {}) const;
  Result<Prefix> PickIPv6Addr(const IP& destination = {}) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

const Error& ErrIfaceNotFound();  // "interface not found"
const Error& ErrAddrNotFound();   // "addr not found"

Result<InterfacePtr> ResolveInterface(const std::string& name);
Result<InterfacePtr> ResolveInterfaceByAddr(const IP& ip);
Result<bool> IsLocalIp(const IP& ip);
Result<std::map<std::string, InterfacePtr>> Interfaces();
void FlushCache();

// Where the interface list comes from; tests replace it. The clock measures the reuse period.
using Lister = std::function<Result<std::vector<platform::netif::Interface>>()>;
void SetListerForTest(Lister l);
void SetNowForTest(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace korvel::iface
