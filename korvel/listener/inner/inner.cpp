/*
 * Keeps the current tunnel in one atomic slot, which New fills and Tunnel() reads, and builds
 * inner streams. HandleTcp uses only the tunnel passed to it: it fills in the metadata, spawns the
 * tunnel's work on one pipe end and returns the other without waiting for a dial.
 */
#include "korvel/listener/inner/inner.h"

#include <atomic>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/constant/version.h"

namespace korvel::listener::inner {
namespace {

// Allocated once and never freed, so no destructor at exit can pull it from under a late reader.
std::atomic<std::shared_ptr<constant::Tunnel>>& current() {
  static auto* t = new std::atomic<std::shared_ptr<constant::Tunnel>>();
  return *t;
}

}  // namespace

const Error& ErrTunnelUninitialized() {
  static const auto* e = new Error("tunnel uninitialized");
  return *e;
}

void New(constant::TunnelPtr tunnel) { current().store(std::move(tunnel)); }

constant::TunnelPtr Tunnel() { return current().load(); }

Result<net::ConnPtr> HandleTcp(constant::TunnelPtr tunnel, std::string_view address, std::string_view proxy) {
  if (!tunnel) return Fail(ErrTunnelUninitialized());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = std::string(constant::Name);
  if (!proxy.empty()) m->SpecialProxy = std::string(proxy);
  // Set before the pipe exists, so a bad address leaves no ends to close and no task running.
  if (auto e = m->SetRemoteAddress(address)) return Fail(e);
  auto [near, far] = net::deadline::Pipe();
  runtime::Spawn(tunnel->HandleTCPConn(far, std::move(m)));
  return net::ConnPtr(near);
}

}  // namespace korvel::listener::inner
