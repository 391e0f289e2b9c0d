/*
 * Builds a proxy from one entry by looking up its "type" among the registered kinds and calling
 * that builder. The caller's options fill a context that is passed along with the entry. A "smux"
 * map may then wrap the outbound in a multiplexer, and the result is wrapped once more before it
 * becomes a Proxy.
 */
#include "korvel/adapter/parser/parser.h"

#include <cstdio>
#include <cstdlib>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/singmux.h"
#include "korvel/common/base/format.h"
#include "korvel/common/structure/record.h"

namespace korvel::adapter {
namespace {

bool isPending(std::string_view type) {
  for (auto p : PendingProxyTypes())
    if (p == type) return true;
  return false;
}

// Runs in the first ParseProxy call, and the static makes later calls skip it. A conflict ends the
// process.
void checkPendingAtStart() {
  static const bool checked = [] {
    if (auto e = PendingConflict(Outbounds())) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      std::abort();
    }
    return true;
  }();
  (void)checked;
}

}  // namespace

ProxyOption WithDialerForAPI(constant::DialerPtr d) {
  // The captured value is copied out at each call, so one option can serve many entries.
  return [d = std::move(d)](proxyOption& o) { o.DialerForAPI = d; };
}
ProxyOption WithTunnelForAPI(constant::TunnelPtr t) {
  return [t = std::move(t)](proxyOption& o) { o.TunnelForAPI = t; };
}
ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

outbound::Registry& Outbounds() { return Kinds<outbound::Builder>(); }

Error ErrProxyTypeNotSupportedYet(std::string_view type) {
  return Errorf("proxy type %s: not supported yet", type);
}

Error PendingConflict(const outbound::Registry& kinds) {
  for (auto p : PendingProxyTypes())
    if (kinds.Find(p)) return Errorf("outbound kind %s is registered and still listed as not supported yet", p);
  return {};
}

Result<constant::ProxyPtr> ParseProxy(const structure::Value& entry, const std::vector<ProxyOption>& options,
                                      const outbound::Registry& kinds) {
  checkPendingAtStart();
  const structure::Value* tp = entry.Find("type");
  if (!tp || tp->kind() != structure::Value::Kind::String) return Fail("missing type");
  const std::string& type = tp->AsString();

  outbound::BuildContext ctx;
  for (auto& opt : options)
    if (opt) opt(ctx);

  const outbound::Builder* build = kinds.Find(type);
  if (!build) {
    // Asked only after the registry had no match; the list just selects the error text.
    if (isPending(type)) return Fail(ErrProxyTypeNotSupportedYet(type));
    return Fail(Errorf("unsupport proxy type: %s", type));
  }
  auto built = (*build)(entry, ctx);
  if (!built) return Fail(built.error());
  outbound::ProxyAdapterPtr out = std::move(*built);

  if (const structure::Value* smux = entry.Find("smux"); smux && smux->kind() == structure::Value::Kind::Map) {
    outbound::SingMuxOption so;
    // A map that fails to decode rejects the entry even if multiplexing is not enabled; a "smux"
    // of another kind is ignored.
    Error err = ProxyDecoder().Decode(*smux, &so);
    if (!err && so.Enabled) {
      // Passes out without moving it, so it can still be closed if wrapping fails.
      auto wrapped = outbound::NewSingMux(out, so);
      if (wrapped)
        out = std::move(*wrapped);
      else
        err = wrapped.error();
    }
    if (err) {
      // The outbound is already built and will not be used.
      out->Close();
      return Fail(err);
    }
  }
  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(out)));
}

}  // namespace korvel::adapter
