/*
 * Creates a TUN interface or adopts a given descriptor, sets its MTU and addresses, brings it up
 * and, with AutoRoute, steers the machine's traffic into it. Each rule or route that was added
 * leaves a ready delete message in undo_, which Close replays backwards. What an earlier run left
 * is found by table and priority alone, through findLeftovers. The monitors form a chain:
 * NetworkUpdateMonitor waits for notifications on its own thread, and DefaultInterfaceMonitor
 * registers with it, rereads the default route each time and reports only a change.
 */
#include "platform/tun/tun.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/tun/netlink.h"

namespace platform::tun {

using korvel::Error;
using korvel::Prefix;

namespace {

// The original error goes along as the cause, not just its text.
Error sysErr(const std::string& what, const Error& e) {
  return Error::Wrap(what + ": " + e.Text(), {e});
}

Error sysErrno(const std::string& what, int code) {
  return Error::FromSystem(code, what + ": " + std::strerror(code));
}

int familyOf(const Prefix& p) { return p.Addr().Is4() ? AF_INET : AF_INET6; }

// One rule: what the policy database matches and which table or action it leads to.
struct ruleSpec {
  int family = AF_INET;
  uint32_t priority = 0;
  uint8_t action = FR_ACT_TO_TBL;
  // A rule that names no table sends its traffic to the main one, which is how the exclusions in
  // autoRoute work.
  uint32_t table = RT_TABLE_MAIN;
  // This and the fields below narrow the match; one left unset or empty puts no attribute in the
  // message.
  std::optional<Prefix> dst;
  std::string iif;
  std::optional<UIDRange> uid;
  std::optional<PortRange> sport;
  std::optional<PortRange> dport;
};

// The same spec yields both the add and the delete message, so the delete matches exactly what was
// added.
NlMsg ruleMsg(uint16_t type, uint16_t flags, const ruleSpec& r) {
  fib_rule_hdr h{};
  h.family = static_cast<uint8_t>(r.family);
  h.action = r.action;
  // The header has one byte for the table. An id such as 2022 does not fit, so the header says
  // unspecified and FRA_TABLE carries the full number.
  h.table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  if (r.dst) h.dst_len = static_cast<uint8_t>(r.dst->Bits());
  NlMsg m(type, flags, &h, sizeof h);
  m.AttrU32(FRA_PRIORITY, r.priority);
  // Other actions, such as unreachable, lead to no table.
  if (r.action == FR_ACT_TO_TBL) m.AttrU32(FRA_TABLE, r.table);
  if (r.dst) {
    auto masked = r.dst->Masked();
    m.Attr(FRA_DST, masked.Addr().data(), masked.Addr().size());
  }
  if (!r.iif.empty()) m.AttrStr(FRA_IFNAME, r.iif);
  if (r.uid) {
    fib_rule_uid_range u{r.uid->first, r.uid->second};
    m.Attr(FRA_UID_RANGE, &u, sizeof u);
  }
  if (r.sport) {
    fib_rule_port_range p{r.sport->first, r.sport->second};
    m.Attr(FRA_SPORT_RANGE, &p, sizeof p);
  }
  if (r.dport) {
    fib_rule_port_range p{r.dport->first, r.dport->second};
    m.Attr(FRA_DPORT_RANGE, &p, sizeof p);
  }
  return m;
}

// A route without a gateway: packets for dst leave directly through the interface oif. An oif of 0
// is left out of the message.
struct routeSpec {
  Prefix dst;
  uint32_t table = 0;
  int oif = 0;
};

NlMsg routeMsg(uint16_t type, uint16_t flags, const routeSpec& r) {
  rtmsg h{};
  h.rtm_family = static_cast<uint8_t>(familyOf(r.dst));
  h.rtm_dst_len = static_cast<uint8_t>(r.dst.Bits());
  // The table travels in RTA_TABLE, as its number may be above 255.
  h.rtm_table = RT_TABLE_UNSPEC;
  h.rtm_protocol = RTPROT_BOOT;
  h.rtm_scope = RT_SCOPE_LINK;
  h.rtm_type = RTN_UNICAST;
  NlMsg m(type, flags, &h, sizeof h);
  m.AttrU32(RTA_TABLE, r.table);
  // The kernel refuses an IPv4 route whose destination has host bits set.
  auto masked = r.dst.Masked();
  m.Attr(RTA_DST, masked.Addr().data(), masked.Addr().size());
  if (r.oif > 0) m.AttrU32(RTA_OIF, static_cast<uint32_t>(r.oif));
  return m;
}

// Copies because attribute data need not be aligned for a direct read; fewer than 4 bytes give 0.
uint32_t u32At(std::span<const uint8_t> d) {
  uint32_t v = 0;
  if (d.size() >= 4) std::memcpy(&v, d.data(), 4);
  return v;
}

// Every rule of both families inside the priority window; every route of the table.
struct found {
  std::vector<NlReply> rules;
  std::vector<NlReply> routes;
};

// Dumps both families and filters here, since the requests name only a family. A failed dump fails
// the whole search, so a partial list is never returned.
korvel::Result<found> findLeftovers(Netlink& nl, int64_t tableIndex, int64_t ruleIndex) {
  found out;
  for (int family : {AF_INET, AF_INET6}) {
    fib_rule_hdr rh{};
    rh.family = static_cast<uint8_t>(family);
    auto rules = nl.Dump(NlMsg(RTM_GETRULE, 0, &rh, sizeof rh));
    if (!rules) return korvel::Fail(sysErr("list rules", rules.error()));
    for (auto& r : *rules) {
      if (r.type != RTM_NEWRULE) continue;
      int64_t prio = 0;
      ForEachAttr(r.payload, sizeof(fib_rule_hdr), [&](uint16_t t, std::span<const uint8_t> d) {
        if (t == FRA_PRIORITY) prio = u32At(d);
      });
      // With ruleIndex 9000 this takes priorities 9000 to 9015; 9016 is outside. Whoever made the
      // rule plays no part.
      if (prio >= ruleIndex && prio < ruleIndex + kRulePriorities) out.rules.push_back(std::move(r));
    }
    rtmsg h{};
    h.rtm_family = static_cast<uint8_t>(family);
    auto routes = nl.Dump(NlMsg(RTM_GETROUTE, 0, &h, sizeof h));
    if (!routes) return korvel::Fail(sysErr("list routes", routes.error()));
    for (auto& r : *routes) {
      if (r.type != RTM_NEWROUTE || r.payload.size() < sizeof(rtmsg)) continue;
      rtmsg rm;
      std::memcpy(&rm, r.payload.data(), sizeof rm);
      // The header byte is only the fallback; RTA_TABLE, when present, replaces it, and ids above
      // 255 can be seen only there.
      int64_t table = rm.rtm_table;
      ForEachAttr(r.payload, sizeof(rtmsg), [&](uint16_t t, std::span<const uint8_t> d) {
        if (t == RTA_TABLE) table = u32At(d);
      });
      if (table == tableIndex) out.routes.push_back(std::move(r));
    }
  }
  return out;
}

// Codes that mean the object no longer exists, for instance because the interface vanished and
// took its routes along. A removal that ends this way counts as done.
bool gone(int code) { return code == ENOENT || code == ESRCH || code == ENODEV || code == EADDRNOTAVAIL; }

// New fills in the fields and then calls setUp. Since undo_ grows only after a successful add,
// Close can run after a setup that stopped halfway.
class linuxDevice final : public Device {
 public:
  ~linuxDevice() override { Close(); }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }
  uint32_t MTU() const override { return mtu_; }

  // Goes on past failures and returns the last one. The undo list is emptied in any case, so a
  // second call, such as the destructor's, has nothing left to do.
  Error Close() override {
    Error last;
    if (!undo_.empty()) {
      Netlink nl;
      if (auto e = nl.Open()) {
        last = e;
      } else {
        // Rules first, so that no packet is steered into a table being emptied.
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
          // Works on a copy of the stored bytes; exchange stamps the new sequence number and asks
          // for the acknowledgement.
          auto e2 = nl.Do(NlMsg(*it));
          if (e2 && !gone(e2.Code())) last = sysErr("remove route or rule", e2);
        }
      }
      undo_.clear();
    }
    // Comes after the undo, because an interface created here normally disappears with its
    // descriptor. A descriptor lent by the caller stays open and is only forgotten.
    if (fd_ >= 0 && ownFd_) ::close(fd_);
    fd_ = -1;
    return last;
  }

  // The link must be up before autoRoute runs, as the kernel refuses routes through an interface
  // that is down. The first failure returns at once and leaves the cleanup to New.
  Error setUp(const Options& o) {
    Netlink nl;
    if (auto e = nl.Open()) return e;
    index_ = static_cast<int>(::if_nametoindex(name_.c_str()));
    if (index_ == 0) return sysErrno("find interface " + name_, errno);
    {
      ifinfomsg h{};
      h.ifi_family = AF_UNSPEC;
      h.ifi_index = index_;
      NlMsg m(RTM_NEWLINK, 0, &h, sizeof h);
      m.AttrU32(IFLA_MTU, mtu_);
      if (auto e = nl.Do(std::move(m))) return sysErr("set MTU", e);
    }
    for (const auto* list : {&o.Inet4Address, &o.Inet6Address}) {
      for (const auto& p : *list) {
        ifaddrmsg h{};
        h.ifa_family = static_cast<uint8_t>(familyOf(p));
        h.ifa_prefixlen = static_cast<uint8_t>(p.Bits());
        h.ifa_index = static_cast<uint32_t>(index_);
        // With replace, an address that is already there is no error, which matters for an adopted
        // interface.
        NlMsg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &h, sizeof h);
        m.Attr(IFA_LOCAL, p.Addr().data(), p.Addr().size());
        m.Attr(IFA_ADDRESS, p.Addr().data(), p.Addr().size());
        // Skips duplicate address detection, so the IPv6 address is usable at once.
        if (p.Addr().Is6()) m.AttrU32(IFA_FLAGS, IFA_F_NODAD);
        if (auto e = nl.Do(std::move(m))) return sysErr("add address " + p.String(), e);
      }
    }
    {
      ifinfomsg h{};
      h.ifi_family = AF_UNSPEC;
      h.ifi_index = index_;
      h.ifi_flags = IFF_UP;
      // The change mask limits the request to the up flag; the other flags stay as they are.
      h.ifi_change = IFF_UP;
      if (auto e = nl.Do(NlMsg(RTM_NEWLINK, 0, &h, sizeof h))) return sysErr("set link up", e);
    }
    if (o.AutoRoute) return autoRoute(nl, o);
    return {};
  }

 private:

  // NLM_F_EXCL makes an identical existing rule an error instead of taking it over, so Close does
  // not delete a rule this device did not add.
  Error addRule(Netlink& nl, const ruleSpec& r) {
    if (auto e = nl.Do(ruleMsg(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r))) return sysErr("add rule", e);
    auto del = ruleMsg(RTM_DELRULE, 0, r);
    undo_.push_back(std::move(del.Bytes()));
    return {};
  }

  // As with rules, an existing route is an error, and the delete message is stored only once the
  // add succeeded.
  Error addRoute(Netlink& nl, const routeSpec& r) {
    if (auto e = nl.Do(routeMsg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r))) {
      return sysErr("add route " + r.dst.String(), e);
    }
    auto del = routeMsg(RTM_DELROUTE, 0, r);
    undo_.push_back(std::move(del.Bytes()));
    return {};
  }

  // Matches all traffic of the family and leads to the main table until the caller narrows or
  // redirects it.
  static ruleSpec rule(int family, uint32_t priority) {
    ruleSpec r;
    r.family = family;
    r.priority = priority;
    return r;
  }

  // Lower priorities are consulted first. With a base of 9000, exclusions sit at 9000, traffic
  // coming from the device at 9001, the way into the device's table at 9002, and the unreachable
  // rule for a family without addresses at 9003. An exclusion therefore beats an inclusion. New
  // priorities must stay below base + kRulePriorities, or ClearLeftovers will not find them.
  Error autoRoute(Netlink& nl, const Options& o) {
    const auto table = static_cast<uint32_t>(o.IPRoute2TableIndex);
    const auto base = static_cast<uint32_t>(o.IPRoute2RuleIndex);
    struct fam {
      int family;
      const std::vector<Prefix>& addrs;
      const std::vector<Prefix>& routes;
      const std::vector<Prefix>& excludes;
      const char* all;
    };
    const fam fams[] = {{AF_INET, o.Inet4Address, o.Inet4RouteAddress, o.Inet4RouteExcludeAddress, "0.0.0.0/0"},
                        {AF_INET6, o.Inet6Address, o.Inet6RouteAddress, o.Inet6RouteExcludeAddress, "::/0"}};
    for (const auto& f : fams) {
      if (f.addrs.empty()) {
        // A family the device has no address for would leak past it: strict routing makes it unreachable.
        if (o.StrictRoute) {
          ruleSpec r = rule(f.family, base + 3);
          r.action = FR_ACT_UNREACHABLE;
          r.table = 0;
          if (auto e = addRule(nl, r)) return e;
        }
        continue;
      }
      std::vector<Prefix> routes = f.routes;
      // No routes given means the whole family, through a single default route.
      if (routes.empty()) routes.push_back(*Prefix::Parse(f.all));
      for (const auto& p : routes) {
        // The table is filled before a rule points to it.
        if (auto e = addRoute(nl, {p, table, index_})) return e;
      }
      // base: what stays on the main table; base + 2: everything else into the device's table.
      for (const auto& p : f.excludes) {
        { ruleSpec r = rule(f.family, base); r.dst = p; if (auto e = addRule(nl, r)) return e; }
      }
      for (const auto& name : o.ExcludeInterface) {
        { ruleSpec r = rule(f.family, base); r.iif = name; if (auto e = addRule(nl, r)) return e; }
      }
      for (const auto& u : o.ExcludeUID) {
        { ruleSpec r = rule(f.family, base); r.uid = u; if (auto e = addRule(nl, r)) return e; }
      }
      for (const auto& p : o.ExcludeSrcPort) {
        { ruleSpec r = rule(f.family, base); r.sport = p; if (auto e = addRule(nl, r)) return e; }
      }
      for (const auto& p : o.ExcludeDstPort) {
        { ruleSpec r = rule(f.family, base); r.dport = p; if (auto e = addRule(nl, r)) return e; }
      }
      // The device's own answers never go back into it.
      { ruleSpec r = rule(f.family, base + 1); r.iif = name_; if (auto e = addRule(nl, r)) return e; }
      const uint32_t into = base + 2;
      // Each inclusion is a rule of its own, so matching one of them is enough: interface A or
      // user range B, not both together. Without inclusions a single rule takes everything that is
      // left.
      bool any = false;
      for (const auto& name : o.IncludeInterface) {
        any = true;
        { ruleSpec r = rule(f.family, into); r.table = table; r.iif = name; if (auto e = addRule(nl, r)) return e; }
      }
      for (const auto& u : o.IncludeUID) {
        any = true;
        { ruleSpec r = rule(f.family, into); r.table = table; r.uid = u; if (auto e = addRule(nl, r)) return e; }
      }
      if (!any) {
        { ruleSpec r = rule(f.family, into); r.table = table; if (auto e = addRule(nl, r)) return e; }
      }
    }
    return {};
  }

 public:  // filled in by New
  std::string name_;
  int fd_ = -1;
  // False for a descriptor that came from the caller.
  bool ownFd_ = true;
  int index_ = 0;
  uint32_t mtu_ = 9000;
  // Delete messages in the order of adding, for each family its routes and then its rules. Read
  // backwards with both families set up, that gives IPv6 rules, IPv6 routes, IPv4 rules, IPv4
  // routes.
  std::vector<std::vector<uint8_t>> undo_;
};

}  // namespace

korvel::Result<DevicePtr> New(const Options& o) {
  auto d = std::make_unique<linuxDevice>();
  d->mtu_ = o.MTU == 0 ? 9000 : o.MTU;
  // Remains of a run that ended without Close would make the exclusive adds fail with EEXIST.
  if (o.AutoRoute) {
    if (auto e = ClearLeftovers(o.IPRoute2TableIndex, o.IPRoute2RuleIndex)) return korvel::Fail(e);
  }
  // Zero stands for no descriptor given.
  if (o.FileDescriptor > 0) {
    d->fd_ = static_cast<int>(o.FileDescriptor);
    d->ownFd_ = false;
    ifreq ifr{};
    // The kernel's name for the interface wins; the configured one serves only if the query fails.
    if (::ioctl(d->fd_, TUNGETIFF, &ifr) == 0) {
      d->name_ = ifr.ifr_name;
    } else {
      d->name_ = o.Name;
    }
  } else {
    // IFNAMSIZ is 16 with the terminating zero, so 15 characters fit. The zeroed ifreq supplies
    // the terminator after the memcpy.
    if (o.Name.size() >= IFNAMSIZ) return korvel::Fail("interface name too long: " + o.Name);
    d->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (d->fd_ < 0) return korvel::Fail(sysErrno("open /dev/net/tun", errno));
    ifreq ifr{};
    // IFF_NO_PI drops the extra header before each packet, as Device::Fd promises.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, o.Name.data(), o.Name.size());
    if (::ioctl(d->fd_, TUNSETIFF, &ifr) != 0) return korvel::Fail(sysErrno("create " + o.Name, errno));
    // Read back because the kernel picks the final name when the given one is empty or a pattern
    // such as tun%d.
    d->name_ = ifr.ifr_name;
  }
  if (auto e = d->setUp(o)) {
    d->Close();
    return korvel::Fail(e);
  }
  return DevicePtr(std::move(d));
}

// A dumped entry has the layout of a delete request, a fixed header followed by attributes, so its
// payload is sent back as it came. Rules go before routes, as in Close, but here the first real
// error ends the work.
Error ClearLeftovers(int64_t tableIndex, int64_t ruleIndex) {
  Netlink nl;
  if (auto e = nl.Open()) return e;
  auto f = findLeftovers(nl, tableIndex, ruleIndex);
  if (!f) return f.error();
  for (const auto& r : f->rules) {
    auto e = nl.Do(NlMsg(RTM_DELRULE, 0, r.payload.data(), r.payload.size()));
    if (e && !gone(e.Code())) return sysErr("remove old rule", e);
  }
  for (const auto& r : f->routes) {
    auto e = nl.Do(NlMsg(RTM_DELROUTE, 0, r.payload.data(), r.payload.size()));
    if (e && !gone(e.Code())) return sysErr("remove old route", e);
  }
  return {};
}

korvel::Result<Leftovers> CountLeftovers(int64_t tableIndex, int64_t ruleIndex) {
  Netlink nl;
  if (auto e = nl.Open()) return korvel::Fail(e);
  auto f = findLeftovers(nl, tableIndex, ruleIndex);
  if (!f) return korvel::Fail(f.error());
  return Leftovers{f->routes.size(), f->rules.size()};
}

// Returns 0 for failures too, so a caller cannot tell them from a missing default route. With
// several candidates the first in the dump wins; metrics are not compared.
int MainDefaultRouteIndex(int family) {
  Netlink nl;
  if (nl.Open()) return 0;
  rtmsg h{};
  h.rtm_family = static_cast<uint8_t>(family);
  auto routes = nl.Dump(NlMsg(RTM_GETROUTE, 0, &h, sizeof h));
  if (!routes) return 0;
  for (const auto& r : *routes) {
    if (r.type != RTM_NEWROUTE || r.payload.size() < sizeof(rtmsg)) continue;
    rtmsg rm;
    std::memcpy(&rm, r.payload.data(), sizeof rm);
    // Length 0 is the default route; types such as unreachable lead to no interface.
    if (rm.rtm_dst_len != 0 || rm.rtm_type != RTN_UNICAST) continue;
    uint32_t table = rm.rtm_table, oif = 0;
    ForEachAttr(r.payload, sizeof(rtmsg), [&](uint16_t t, std::span<const uint8_t> d) {
      if (t == RTA_TABLE) table = u32At(d);
      if (t == RTA_OIF) oif = u32At(d);
    });
    // The device's own default route is passed over as long as it sits in a separate table. So is
    // a route without RTA_OIF, such as an IPv4 one with several next hops.
    if (table == RT_TABLE_MAIN && oif != 0) return static_cast<int>(oif);
  }
  return 0;
}

struct NetworkUpdateMonitor::Impl {
  Netlink nl;
  int stopFd = -1;
  std::thread th;
  std::mutex mu;
  std::vector<std::function<void()>> callbacks;

  void loop() {
    for (;;) {
      pollfd p[2] = {{nl.Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the notifications, so that a steady stream of them cannot hold up Close.
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      // The content does not matter: one datagram gives one round of callbacks, however many
      // messages it holds.
      auto ev = nl.ReadEvents();
      if (!ev) {
        if (ev.error().Code() == ENOBUFS) continue;  // missed some: still worth a look
        return;
      }
      std::vector<std::function<void()>> cbs;
      {
        std::lock_guard lk(mu);
        // Copied so that the callbacks run without the lock and may register others, which join
        // from the next round.
        cbs = callbacks;
      }
      for (auto& f : cbs) f();
    }
  }
};

NetworkUpdateMonitor::NetworkUpdateMonitor() : impl_(std::make_unique<Impl>()) {}
NetworkUpdateMonitor::~NetworkUpdateMonitor() { Close(); }

void NetworkUpdateMonitor::RegisterCallback(std::function<void()> f) {
  std::lock_guard lk(impl_->mu);
  impl_->callbacks.push_back(std::move(f));
}

Error NetworkUpdateMonitor::Start() {
  if (auto e = impl_->nl.Open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                              RTMGRP_IPV6_ROUTE)) {
    return e;
  }
  // Has to exist before the thread starts, because loop polls it.
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stopFd < 0) return sysErrno("eventfd", errno);
  // The raw pointer holds because the destructor joins the thread through Close before impl_ is
  // freed.
  impl_->th = std::thread([i = impl_.get()] { i->loop(); });
  return {};
}

// Writing to the eventfd wakes poll, and join waits for a round of callbacks to finish. Do not
// call this from a callback, as the thread would be joining itself.
Error NetworkUpdateMonitor::Close() {
  if (impl_->th.joinable()) {
    const uint64_t one = 1;
    (void)!::write(impl_->stopFd, &one, sizeof one);
    impl_->th.join();
  }
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
  impl_->stopFd = -1;
  return {};
}

struct DefaultInterfaceMonitor::Impl {
  NetworkUpdateMonitor* updates = nullptr;
  NameOf nameOf;
  mutable std::mutex mu;
  std::optional<DefaultInterface> current;
  std::vector<Callback> callbacks;
  std::atomic<bool> running{false};

  // IPv6 is asked only when IPv4 has no default route. If nameOf is unset or returns an empty
  // name, the system is asked; the name stays empty if the interface has just vanished.
  std::optional<DefaultInterface> read() const {
    int idx = MainDefaultRouteIndex(AF_INET);
    if (idx == 0) idx = MainDefaultRouteIndex(AF_INET6);
    if (idx == 0) return std::nullopt;
    DefaultInterface d{idx, nameOf ? nameOf(idx) : std::string()};
    if (d.Name.empty()) {
      char buf[IF_NAMESIZE] = {};
      if (::if_indextoname(static_cast<unsigned>(idx), buf)) d.Name = buf;
    }
    return d;
  }

  // Reading the route and running the callbacks happen outside the lock, so a callback may call
  // Current(), which already returns the new value.
  void check() {
    auto now = read();
    std::vector<Callback> cbs;
    {
      std::lock_guard lk(mu);
      // Going from index 2 to 3 is a change, and so is losing the route; two readings without a
      // route are equal.
      const bool same = now.has_value() == current.has_value() &&
                        (!now || (now->Index == current->Index && now->Name == current->Name));
      if (same) return;
      current = now;
      cbs = callbacks;
    }
    for (auto& f : cbs) f(now);
  }
};

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitor& updates, NameOf nameOf)
    : impl_(std::make_shared<Impl>()) {
  impl_->updates = &updates;
  impl_->nameOf = std::move(nameOf);
}
DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

void DefaultInterfaceMonitor::RegisterCallback(Callback f) {
  std::lock_guard lk(impl_->mu);
  impl_->callbacks.push_back(std::move(f));
}

Error DefaultInterfaceMonitor::Start() {
  {
    std::lock_guard lk(impl_->mu);
    // This first reading triggers no callback. It calls nameOf with the mutex held, so nameOf must
    // not call Current() or RegisterCallback on this monitor.
    impl_->current = impl_->read();
  }
  impl_->running = true;
  // The update monitor has no way to unregister, so its callback outlives this object. The weak
  // pointer turns it into a no-op then, and while a check runs the locked pointer keeps Impl
  // alive.
  std::weak_ptr<Impl> weak = impl_;
  impl_->updates->RegisterCallback([weak] {
    if (auto i = weak.lock(); i && i->running) i->check();
  });
  return {};
}

// Only silences later notifications; a check already under way still finishes and calls its
// callbacks.
Error DefaultInterfaceMonitor::Close() {
  impl_->running = false;
  return {};
}

std::optional<DefaultInterface> DefaultInterfaceMonitor::Current() const {
  std::lock_guard lk(impl_->mu);
  return impl_->current;
}

void DefaultInterfaceMonitor::Check() { impl_->check(); }

}  // namespace platform::tun
