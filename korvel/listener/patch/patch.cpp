/*
 * Compares the wanted listeners and forwarders with those running and closes or starts only the
 * difference. Both patch functions work on process-wide state behind a mutex held for the whole
 * patch, so patches of the same kind run one after another. A listener is found by name and then
 * compared by settings, while a forwarder is its own key, so changing one field makes it a
 * different forwarder.
 */
#include "korvel/listener/patch/patch.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "korvel/listener/tunnel/tunnel.h"
#include "korvel/log/log.h"

namespace korvel::listener {
namespace {

struct inboundState {
  std::mutex mu;
  InboundListenerMap running;
};
// Allocated once and never deleted, so no destructor closes the listeners during process exit.
inboundState& inbounds() {
  static auto* s = new inboundState();
  return *s;
}

// One forwarder as the patch sees it.
struct element {
  std::string network, address, target, proxy;
  auto tie() const { return std::tie(network, address, target, proxy); }
  friend bool operator==(const element& a, const element& b) { return a.tie() == b.tie(); }
  friend bool operator<(const element& a, const element& b) { return a.tie() < b.tie(); }
};

struct tunnelState {
  std::mutex mu;
  // Keyed by the whole element, so names holding any character stay apart; any network but "tcp" is UDP.
  std::map<element, std::shared_ptr<tunnel::Listener>> tcp;
  std::map<element, std::shared_ptr<tunnel::PacketConn>> udp;
};
tunnelState& tunnels() {
  static auto* s = new tunnelState();
  return *s;
}

}  // namespace

Error PatchInboundListeners(const InboundListenerMap& newListeners, constant::TunnelPtr tunnel, bool dropOld) {
  auto& st = inbounds();
  std::lock_guard lk(st.mu);
  std::string failed;
  std::vector<Error> causes;
  for (const auto& [name, entry] : newListeners) {
    if (auto it = st.running.find(name); it != st.running.end()) {
      // The running object stays and the new entry is left unstarted.
      if (it->second->Config()->Equal(*entry->Config())) continue;
      // Closed before the new entry listens, since both may want the same address.
      it->second->Close();
      st.running.erase(it);
    }
    if (auto e = entry->Listen(tunnel)) {
      log::Errorln("Listener %s listen err: %s", name, e.Text());
      failed += (failed.empty() ? "" : "; ") + Sprintf("Listener %s listen err: %s", name, e.Text());
      causes.push_back(e);
      // What it opened before failing is freed, and the next patch starts the name afresh.
      entry->Close();
      continue;
    }
    // Reached only after a successful Listen, so the map holds no entry that failed to start.
    st.running[name] = entry;
  }
  if (dropOld) {
    for (auto it = st.running.begin(); it != st.running.end();) {
      if (newListeners.contains(it->first)) {
        ++it;
        continue;
      }
      it->second->Close();
      it = st.running.erase(it);
    }
  }
  if (failed.empty()) return {};
  return Error::Wrap(std::move(failed), std::move(causes));
}

void PatchTunnel(const std::vector<Tunnel>& list, constant::TunnelPtr tunnel) {
  auto& st = tunnels();
  std::lock_guard lk(st.mu);
  // A snapshot of the keys, because the maps change while the lists are compared.
  std::vector<element> old;
  for (const auto& [e, _] : st.tcp) old.push_back(e);
  for (const auto& [e, _] : st.udp) old.push_back(e);
  std::vector<element> fresh;
  for (const auto& t : list) {
    // One tunnel entry listing tcp and udp becomes two elements, each started and stopped by
    // itself.
    for (const auto& n : t.Network) fresh.push_back({n, t.Address, t.Target, t.Proxy});
  }
  auto has = [](const std::vector<element>& v, const element& e) { return std::find(v.begin(), v.end(), e) != v.end(); };

  // Closing comes first: a forwarder whose target changed keeps its address, which the old one
  // must release before the new one binds it.
  for (const auto& e : old) {
    if (has(fresh, e)) continue;
    if (e.network == "tcp") {
      if (auto it = st.tcp.find(e); it != st.tcp.end()) {
        it->second->Close();
        st.tcp.erase(it);
      }
    } else if (auto it = st.udp.find(e); it != st.udp.end()) {
      it->second->Close();
      st.udp.erase(it);
    }
  }
  for (const auto& e : fresh) {
    if (has(old, e)) continue;
    if (e.network == "tcp") {
      auto l = tunnel::New(e.address, e.target, e.proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", e.target, l.error().Text());
        // Nothing is stored on failure, so the element is missing from old at the next patch and
        // is tried again.
        continue;
      }
      st.tcp[e] = *l;
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", e.target, e.proxy, (*l)->Address());
    } else {
      auto l = tunnel::NewUDP(e.address, e.target, e.proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel %s error: %s", e.target, l.error().Text());
        continue;
      }
      st.udp[e] = *l;
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", e.target, e.proxy, (*l)->Address());
    }
  }
}

}  // namespace korvel::listener
