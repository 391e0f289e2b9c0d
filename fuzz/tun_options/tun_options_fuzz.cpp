// Lines of the input fill the TUN record's texts: include-uid-range, exclude-src-port-range,
// include-mac-address, dns-hijack, inet4-address, inet6-address. New runs over a device and a stack that do
// nothing. It either fails with one of its own texts, or succeeds with one DNS address per device prefix, all
// blacklisted until Close.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/component/resolver/resolver.h"
#include "korvel/listener/sing_tun/tun.h"

using namespace korvel;
using namespace korvel::listener;

namespace {

class idleDevice final : public platform::tun::Device {
 public:
  const std::string& Name() const override { return name_; }
  int Fd() const override { return -1; }
  uint32_t MTU() const override { return 1500; }
  Error Close() override { return {}; }

 private:
  std::string name_ = "Kalvo";
};

class idleStack final : public sing_tun::Stack {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
};

// Set when the target starts, not by a static initializer: its program may carry other targets that must keep the
// real platform.
void setPlatform() {
  sing_tun::Platform p;
  p.NewDevice = [](const platform::tun::Options&) -> Result<platform::tun::DevicePtr> {
    return platform::tun::DevicePtr(std::make_unique<idleDevice>());
  };
  p.NewStack = [](std::string_view, sing_tun::StackOptions) -> Result<sing_tun::StackPtr> {
    return sing_tun::StackPtr(std::make_unique<idleStack>());
  };
  p.Sleep = [](std::chrono::milliseconds) {};
  sing_tun::SetPlatformForTest(std::move(p));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(6);
  size_t at = 0;
  for (size_t i = 0; i < size && at < lines.size(); ++i) {
    if (data[i] == '\n') {
      ++at;
    } else {
      lines[at] += static_cast<char>(data[i]);
    }
  }
  Tun t;
  t.Stack = constant::TUNStack::System;
  if (!lines[0].empty()) t.IncludeUIDRange = {lines[0]};
  if (!lines[1].empty()) t.ExcludeSrcPortRange = {lines[1]};
  if (!lines[2].empty()) t.IncludeMACAddress = {lines[2]};
  if (!lines[3].empty()) t.DNSHijack = {lines[3]};
  if (auto p = Prefix::Parse(lines[4]); p && p->Addr().Is4()) t.Inet4Address = {*p};
  if (auto p = Prefix::Parse(lines[5]); p && p->Addr().Is6()) t.Inet6Address = {*p};
  auto l = sing_tun::New(t, nullptr);
  if (!l) {
    const std::string& e = l.error().Text();
    bool known = false;
    for (const char* prefix : {"parse include_uid_range: ", "parse exclude_src_port_range: ",
                               "parse include_mac_address: ", "parse dns-hijack url error: "}) {
      known = known || e.starts_with(prefix);
    }
    if (!known) std::abort();
    return 0;
  }
  const auto ips = (*l)->DnsServerIp();
  if (ips.size() != t.Inet4Address.size() + t.Inet6Address.size()) std::abort();
  if ((*l)->Config().Device != "Kalvo") std::abort();
  for (const auto& ip : ips) {
    if (!resolver::IsSystemDnsBlacklisted({ip})) std::abort();
  }
  (*l)->Close();
  for (const auto& ip : ips) {
    // Another prefix of this run may name the same address; only this listener added it.
    if (resolver::IsSystemDnsBlacklisted({ip}) && ips.size() == 1) std::abort();
  }
  return 0;
}
