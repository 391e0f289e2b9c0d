/*
 * Builds a TUN inbound from its config and takes it down again. New first parses and checks the
 * whole config without touching the system, then acquires resources in dependency order: network
 * monitors, dialer hook, device, DNS blacklist entries, IP stack. Everything acquired is stored in
 * the Listener at once, so a failure at any later step can go through Listener::Close, which
 * releases what exists in an order that respects the borrowed pointers. The device driver, stack
 * maker and clock are reached through a replaceable Platform kept behind a mutex. A static
 * registrar makes New available under the kind "tun".
 */
#include "korvel/listener/sing_tun/tun.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "korvel/common/base/format.h"
#include "korvel/common/registry/registry.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/tun.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/log/log.h"

namespace korvel::listener::sing_tun {

namespace {

std::mutex platformMu;
// Call with platformMu held: the reference points at the shared instance that SetPlatformForTest
// rewrites.
Platform& currentPlatform() {
  static Platform p = DefaultPlatform();
  return p;
}
// Returns a copy, so callers run its functions, including sleeps, after the lock is released.
Platform platformNow() {
  std::lock_guard lk(platformMu);
  return currentPlatform();
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The codes the Linux driver's errors carry where Windows would say "already exists" or "busy".
bool retryableCode(const Error& e) {
  const int c = e.Code();
  return c == EEXIST || c == EBUSY;
}

template <class T>
std::string prefixList(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i].String();
  }
  return out + "]";
}

// Accepts pairs of hex digits joined by ':' or '-', with a total of 6, 8 or 20 bytes. One bad
// entry fails the whole list, and an empty list gives an empty result.
Result<std::vector<std::vector<uint8_t>>> parseMACs(const std::vector<std::string>& texts) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& t : texts) {
    std::vector<uint8_t> mac;
    size_t i = 0;
    bool ok = !t.empty();
    while (ok && i < t.size()) {
      // The length test comes first so that t[i + 1] is read only when it exists; a lone digit
      // such as the last one in "0a:1" is rejected.
      if (i + 2 > t.size() || !std::isxdigit(static_cast<unsigned char>(t[i])) ||
          !std::isxdigit(static_cast<unsigned char>(t[i + 1]))) {
        ok = false;
        break;
      }
      mac.push_back(static_cast<uint8_t>(std::stoi(t.substr(i, 2), nullptr, 16)));
      i += 2;
      // A separator must be followed by another byte. In "0a:1b:" the index reaches 6, the text's
      // size, after the last ':' and the entry is refused.
      if (i < t.size()) {
        if (t[i] != ':' && t[i] != '-') ok = false;
        ++i;
        if (i == t.size()) ok = false;
      }
    }
    if (!ok || (mac.size() != 6 && mac.size() != 8 && mac.size() != 20)) {
      return Fail("address " + t + ": invalid MAC address");
    }
    out.push_back(std::move(mac));
  }
  return out;
}

// Turns each value into a pair with equal ends, 1000 into (1000, 1000), so that plain lists can be
// handed to parseRange together with the textual ranges.
template <class T>
std::vector<std::pair<T, T>> singles(const std::vector<T>& v) {
  std::vector<std::pair<T, T>> out;
  for (T x : v) out.emplace_back(x, x);
  return out;
}

IP addOne(const IP& ip) {
  auto b = ip.As16();
  for (int i = 15; i >= 0; --i) {
    if (++b[i] != 0) break;
  }
  IP n = IP::V6(b);
  return ip.Is4() ? n.Unmap() : n;
}

}  // namespace

Platform DefaultPlatform() {
  return Platform{
      [](const platform::tun::Options& o) { return platform::tun::New(o); },
      [](std::string_view kind, StackOptions o) { return NewStack(kind, std::move(o)); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

void SetPlatformForTest(Platform p) {
  // Gaps are filled from fresh defaults, not from the current platform, so passing an empty
  // Platform undoes an earlier replacement.
  auto d = DefaultPlatform();
  std::lock_guard lk(platformMu);
  auto& c = currentPlatform();
  c.NewDevice = p.NewDevice ? std::move(p.NewDevice) : d.NewDevice;
  c.NewStack = p.NewStack ? std::move(p.NewStack) : d.NewStack;
  c.Sleep = p.Sleep ? std::move(p.Sleep) : d.Sleep;
  c.Now = p.Now ? std::move(p.Now) : d.Now;
}

// Checks the error code, then known message texts in lower case, and finally the duration. No
// error is never retryable.
bool isRetryableTunError(const Error& err, std::chrono::nanoseconds took) {
  if (!err) return false;
  if (retryableCode(err)) return true;
  const std::string t = lower(err.Text());
  for (const char* s : {"already exists", "being used by another process", "sharing violation"}) {
    if (t.find(s) != std::string::npos) return true;
  }
  // A failure in under a second is retried whatever its text: an unknown error after 5 ms is tried
  // again, the same one after 2 s is final.
  return took < std::chrono::seconds(1);
}

Result<platform::tun::DevicePtr> tunNew(const platform::tun::Options& o) {
  constexpr int kAttempts = 4;
  const std::chrono::milliseconds waits[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                             std::chrono::milliseconds(1000)};
  // One copy serves all attempts, so a platform replaced meanwhile does not affect a running loop.
  const Platform p = platformNow();
  for (int attempt = 1;; ++attempt) {
    const auto start = p.Now();
    auto dev = p.NewDevice(o);
    if (dev) return dev;
    const auto took = p.Now() - start;
    // The attempt limit is tested before the wait, which keeps waits[attempt - 1] within its three
    // entries: attempts 1 to 3 use indexes 0 to 2, and attempt 4 returns its error.
    if (attempt == kAttempts || !isRetryableTunError(dev.error(), took)) return dev;
    log::Warnln("Start Tun interface failed: %s [retrying %d/%d]", dev.error().Text(), attempt, kAttempts);
    p.Sleep(waits[attempt - 1]);
  }
}

Result<std::vector<AddrPort>> parseDnsHijack(const std::vector<std::string>& entries) {
  std::vector<AddrPort> out;
  for (const auto& entry : entries) {
    std::string s = entry;
    if (auto at = s.find("://"); at != std::string::npos) s = s.substr(at + 3);
    if (auto any = s.find("any"); any != std::string::npos) s.replace(any, 3, "0.0.0.0");
    auto ap = AddrPort::Parse(s);
    if (!ap) return Fail("parse dns-hijack url error: invalid ip:port \"" + s + "\"");
    out.push_back(*ap);
  }
  return out;
}

// Options are taken by value and adjusted here. Errors before the Listener exists are simply
// returned; later ones must go through the fail lambda so that acquired resources are released.
Result<std::unique_ptr<Listener>> New(Tun options, constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  // This default, the cleared AutoRedirect and the final device name are written into options
  // before the copy to options_, so Config() reports them.
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;

  std::string tunName = options.Device;
  // A descriptor of 0 means none was given; only then does an empty name get the default.
  if (options.FileDescriptor == 0 && tunName.empty()) {
    tunName = std::string(kDefaultDeviceName);
  } else if (options.FileDescriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s",
                options.FileDescriptor, tunName);
  }
  options.Device = tunName;

  platform::tun::Options dev;
  // Sorts by the address itself, not by the list it came from: an IPv6 prefix found in
  // Inet4RouteAddress still lands in the IPv6 list.
  auto split = [](std::vector<Prefix>& v4, std::vector<Prefix>& v6, std::initializer_list<const std::vector<Prefix>*> ls) {
    for (const auto* l : ls) {
      for (const auto& p : *l) (p.Addr().Is4() ? v4 : v6).push_back(p);
    }
  };
  split(dev.Inet4RouteAddress, dev.Inet6RouteAddress,
        {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress});
  split(dev.Inet4RouteExcludeAddress, dev.Inet6RouteExcludeAddress,
        {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress});
  for (const auto& ip : options.LoopbackAddress) {
    (ip.Unmap().Is4() ? dev.Inet4LoopbackAddress : dev.Inet6LoopbackAddress).push_back(ip);
  }

  auto includeUID = parseRange<uint32_t>(singles(options.IncludeUID), options.IncludeUIDRange);
  if (!includeUID) return Fail(Errorf("parse include_uid_range: %w", includeUID.error()));
  auto excludeUID = parseRange<uint32_t>(singles(options.ExcludeUID), options.ExcludeUIDRange);
  if (!excludeUID) return Fail(Errorf("parse exclude_uid_range: %w", excludeUID.error()));
  auto excludeSrc = parseRange<uint16_t>(singles(options.ExcludeSrcPort), options.ExcludeSrcPortRange);
  if (!excludeSrc) return Fail(Errorf("parse exclude_src_port_range: %w", excludeSrc.error()));
  auto excludeDst = parseRange<uint16_t>(singles(options.ExcludeDstPort), options.ExcludeDstPortRange);
  if (!excludeDst) return Fail(Errorf("parse exclude_dst_port_range: %w", excludeDst.error()));
  auto includeMAC = parseMACs(options.IncludeMACAddress);
  if (!includeMAC) return Fail(Errorf("parse include_mac_address: %w", includeMAC.error()));
  auto excludeMAC = parseMACs(options.ExcludeMACAddress);
  if (!excludeMAC) return Fail(Errorf("parse exclude_mac_address: %w", excludeMAC.error()));

  auto hijack = parseDnsHijack(options.DNSHijack);
  if (!hijack) return Fail(hijack.error());
  std::vector<std::string> dnsServerIp;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
    for (const auto& p : *list) {
      const IP next = addOne(p.Addr());
      hijack->emplace_back(next, 53);
      dnsServerIp.push_back(next.String());
    }
  }

  sing::ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::TUN;
  hc.Additions = additions;
  auto inner = sing::NewListenerHandler(std::move(hc));
  auto handler = std::make_shared<ListenerHandler>(inner, std::move(*hijack), options.Inet4Address,
                                                   options.Inet6Address, options.DisableICMPForwarding);

  const std::string kind = lower(std::string(constant::String(options.Stack)));
  // A kind this platform cannot build fails before any device, route or monitor exists.
  if (auto e = CheckStackKind(kind)) return Fail(e);

  std::unique_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->handler_ = handler;
  l->tunName_ = tunName;
  // Close skips members that are still null, so this works at any stage. The caller gets the
  // original error, and the destructor's second Close does nothing.
  auto fail = [&l](Error e) -> Result<std::unique_ptr<Listener>> {
    l->Close();
    return Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    // The interface monitor is built on the network monitor, so that one starts first and is
    // closed last. Both are stored before Start so that fail can close them.
    l->networkUpdateMonitor_ = std::make_shared<platform::tun::NetworkUpdateMonitor>();
    if (auto e = l->networkUpdateMonitor_->Start()) return fail(Errorf("start NetworkUpdateMonitor: %w", e));
    l->defaultInterfaceMonitor_ = std::make_shared<platform::tun::DefaultInterfaceMonitor>(
        *l->networkUpdateMonitor_, [](int index) {
          auto i = DefaultInterfaceFinder().ByIndex(index);
          return i ? i->Name : std::string();
        });
    l->defaultInterfaceMonitor_->RegisterCallback(defaultInterfaceChanged);
    if (auto e = l->defaultInterfaceMonitor_->Start()) return fail(Errorf("start DefaultInterfaceMonitor: %w", e));
    if (options.AutoDetectInterface) {
      // The finder is handed to the dialer and must not keep the monitor alive. With the monitor
      // gone, or no default interface known, the name is empty.
      std::weak_ptr<platform::tun::DefaultInterfaceMonitor> mon = l->defaultInterfaceMonitor_;
      l->cDialerInterfaceFinder_ = std::make_shared<cDialerInterfaceFinder>(tunName, [mon] {
        auto m = mon.lock();
        auto cur = m ? m->Current() : std::nullopt;
        return cur ? cur->Name : std::string();
      });
      // The dialer has a single slot; the swap succeeds only while it is empty, which limits
      // auto-detect to one listener at a time.
      if (!dialer::CompareAndSwapDefaultBindInterfaceFinder(nullptr, l->cDialerInterfaceFinder_)) {
        // This finder was never installed, so it is dropped before Close would try to withdraw it.
        l->cDialerInterfaceFinder_.reset();
        return fail(Error("not allowed two tun listener using auto-detect-interface"));
      }
    }
  }

  dev.Name = tunName;
  dev.Inet4Address = options.Inet4Address;
  dev.Inet6Address = options.Inet6Address;
  // Zero means unset for the MTU, table, rule and mark values. The defaults go only into dev, so
  // DeviceOptions() shows 9000 where Config() still shows an MTU of 0.
  dev.MTU = options.MTU == 0 ? 9000 : options.MTU;
  dev.GSO = options.GSO;
  dev.AutoRoute = options.AutoRoute;
  dev.IPRoute2TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : options.IPRoute2TableIndex;
  dev.IPRoute2RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : options.IPRoute2RuleIndex;
  dev.AutoRedirectFallbackRuleIndex =
      options.AutoRedirectIPRoute2FallbackRuleIndex == 0 ? 32768 : options.AutoRedirectIPRoute2FallbackRuleIndex;
  dev.AutoRedirectInputMark = options.AutoRedirectInputMark == 0 ? 0x2023 : options.AutoRedirectInputMark;
  dev.AutoRedirectOutputMark = options.AutoRedirectOutputMark == 0 ? 0x2024 : options.AutoRedirectOutputMark;
  dev.StrictRoute = options.StrictRoute;
  dev.IncludeInterface = options.IncludeInterface;
  dev.ExcludeInterface = options.ExcludeInterface;
  dev.IncludeUID = std::move(*includeUID);
  dev.ExcludeUID = std::move(*excludeUID);
  dev.ExcludeSrcPort = std::move(*excludeSrc);
  dev.ExcludeDstPort = std::move(*excludeDst);
  dev.IncludeAndroidUser = options.IncludeAndroidUser;
  dev.IncludePackage = options.IncludePackage;
  dev.ExcludePackage = options.ExcludePackage;
  dev.IncludeMACAddress = std::move(*includeMAC);
  dev.ExcludeMACAddress = std::move(*excludeMAC);
  // A borrowed pointer, null when neither auto route nor auto detect is on. The listener owns the
  // monitor and closes the device before it.
  dev.InterfaceMonitor = l->defaultInterfaceMonitor_.get();
  dev.FileDescriptor = options.FileDescriptor;
  dev.RecvMsgX = options.RecvMsgX;
  dev.SendMsgX = options.SendMsgX;
  // This platform has no Android users or packages and no per-device MAC matching: said once, then ignored.
  if (!dev.IncludeAndroidUser.empty() || !dev.IncludePackage.empty() || !dev.ExcludePackage.empty() ||
      !dev.IncludeMACAddress.empty() || !dev.ExcludeMACAddress.empty()) {
    static std::once_flag once;
    std::call_once(once, [] {
      log::Warnln("[TUN] Android users, packages and MAC address lists are not used on this platform");
    });
  }
  l->deviceOptions_ = dev;

  // Can block for up to 1.75 s of waits, plus the time of the attempts themselves.
  auto device = tunNew(dev);
  if (!device) return fail(Errorf("configure tun interface: %w", device.error()));
  l->tunIf_ = std::move(*device);

  // The list is stored in the listener only here, so a Close after an earlier failure removes no
  // blacklist entries that were never added.
  for (const auto& ip : l->dnsServerIp_ = dnsServerIp) resolver::AddSystemDnsBlacklist({ip});

  StackOptions so;
  // The stack borrows the device, so it must be closed before the device is.
  so.Device = l->tunIf_.get();
  so.DeviceOptions = dev;
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  so.UDPTimeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  so.Handler = handler;
  so.ForwarderBindInterface = false;
  so.EnforceBind = false;  // only old Windows needs bound forwarders
  auto stack = platformNow().NewStack(kind, std::move(so));
  if (!stack) return fail(stack.error());
  // Stored before Start, so a stack that fails to start is still closed by fail.
  l->tunStack_ = std::move(*stack);
  if (auto e = l->tunStack_->Start()) return fail(e);

  if (!options.AutoDetectInterface) resolver::ResetConnection();

  std::string name = tunName;
  // With device "tun0" and descriptor 7, the address text begins "tun0(fd=7)".
  if (options.FileDescriptor != 0) name = Sprintf("%s(fd=%d)", tunName, options.FileDescriptor);
  l->addrStr_ = Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s", name,
                        prefixList(dev.Inet4Address), prefixList(dev.Inet6Address), dev.MTU, options.AutoRoute, false,
                        std::string(constant::String(options.Stack)));
  return l;
}

Listener::~Listener() { Close(); }

// Runs every step even when one fails and returns the last error; a repeated call returns none.
// The shared resolver and dialer entries go first, then the stack, the device it uses, and the
// monitors beneath. closed_ is a plain bool, so calls must not overlap.
Error Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  for (const auto& ip : dnsServerIp_) resolver::RemoveSystemDnsBlacklist({ip});
  if (cDialerInterfaceFinder_) {
    // Swaps only if the slot still holds this listener's finder, so another one's is left in
    // place.
    dialer::CompareAndSwapDefaultBindInterfaceFinder(cDialerInterfaceFinder_, nullptr);
  }
  Error last;
  if (tunStack_) {
    if (auto e = tunStack_->Close()) last = e;
  }
  if (tunIf_) {
    if (auto e = tunIf_->Close()) last = e;
  }
  if (defaultInterfaceMonitor_) {
    if (auto e = defaultInterfaceMonitor_->Close()) last = e;
  }
  if (networkUpdateMonitor_) {
    if (auto e = networkUpdateMonitor_->Close()) last = e;
  }
  return last;
}

void Listener::OnReload() {
  // Puts the finder back if the slot has been emptied; an occupied slot is left alone and the
  // result is ignored.
  if (cDialerInterfaceFinder_) dialer::CompareAndSwapDefaultBindInterfaceFinder(nullptr, cDialerInterfaceFinder_);
}

namespace {
// Constructed during static initialization. The lambda passes a const config to New, which copies
// it, and converts the Listener pointer to the TunDevice interface.
const Registrar<entries::TunKind> kTunKind{
    {"tun"},
    {[](const Tun& config, constant::TunnelPtr tunnel,
        inbound::Additions additions) -> Result<std::unique_ptr<entries::TunDevice>> {
      auto l = New(config, std::move(tunnel), std::move(additions));
      if (!l) return Fail(l.error());
      return std::unique_ptr<entries::TunDevice>(std::move(*l));
    }}};
}  // namespace

}  // namespace korvel::listener::sing_tun
