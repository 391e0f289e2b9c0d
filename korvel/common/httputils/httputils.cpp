/*
 * Records the connection addresses of HTTP exchanges and shuts down client transports. On the
 * serving side the addresses are read from the request; on the client side a trace hook stores
 * them once a connection is obtained. Traces live in a table beside the contexts, guarded by one
 * mutex: WithClientTrace adds entries and ContextClientTrace finds them.
 */
#include "korvel/common/httputils/httputils.h"

#include <charconv>
#include <map>
#include <mutex>

namespace korvel::httputils {

void SetAddrFromRequest(NetAddr& a, const ServedRequest& r) {
  if (!r.RemoteAddr.empty()) {
    // "host:port" as the connection record reads a destination: an IP (unmapped) or a name, and the port
    // (0 when it is no valid port number).
    if (auto hp = SplitHostPort(r.RemoteAddr)) {
      uint16_t port = 0;
      const auto& ps = hp->second;
      unsigned v = 0;
      auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), v);
      // The whole text must be a number in range: "80x", "70000" and an empty port all give 0.
      if (ec == std::errc() && end == ps.data() + ps.size() && v <= 65535) port = static_cast<uint16_t>(v);
      if (auto ip = IP::Parse(hp->first)) {
        a.remoteAddr = HostPort(ip->Unmap(), port);
      } else {
        // A name gives an address without IP.
        a.remoteAddr = HostPort(IP(), port);
      }
    }
  }
  if (r.LocalAddr) a.localAddr = r.LocalAddr;
}

namespace {
std::mutex tracesMu;
// The weak pointer lets a context end while its entry is still here.
std::map<const Context*, std::pair<std::weak_ptr<Context>, std::shared_ptr<ClientTrace>>> traces;
}  // namespace

ContextPtr NewAddrContext(NetAddr* a, const ContextPtr& ctx) {
  auto trace = std::make_shared<ClientTrace>();
  trace->GotConn = [a](const HostPort& local, const HostPort& remote) {
    a->localAddr = local;
    a->remoteAddr = remote;
  };
  return WithClientTrace(ctx, std::move(trace));
}

ContextPtr WithClientTrace(const ContextPtr& ctx, std::shared_ptr<ClientTrace> trace) {
  auto [child, cancel] = Context::WithCancel(ctx);
  (void)cancel;  // ends with its parent
  std::lock_guard lk(tracesMu);
  // Expired entries are dropped on each registration, which keeps the table from growing without
  // bound.
  std::erase_if(traces, [](const auto& kv) { return kv.second.first.expired(); });
  traces[child.get()] = {child, std::move(trace)};
  return child;
}

std::shared_ptr<ClientTrace> ContextClientTrace(const ContextPtr& ctx) {
  std::lock_guard lk(tracesMu);
  auto it = traces.find(ctx.get());
  // An address can be reused by a new context, so the entry must also still refer to this very
  // one. Parents are not searched.
  if (it == traces.end() || it->second.first.lock() != ctx) return nullptr;
  return it->second.second;
}

void CloseTransport(Transport& t) {
  // The abilities are separate interfaces, so each is probed on the object's dynamic type; a
  // transport offering none is left alone.
  if (auto* c = dynamic_cast<closeIdleTransport*>(&t)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<closeHttp2Connections*>(&t)) c->CloseHttp2Connections();
  if (auto* c = dynamic_cast<closerTransport*>(&t)) (void)c->Close();
}

}  // namespace korvel::httputils
